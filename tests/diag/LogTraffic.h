// What the traffic host (LogTrafficHost.cpp) does and what its log must then
// hold, shared by the host and its test.
#pragma once

#include <stdio.h>

#include <string>

#include "vexaep/vexaep.h"

namespace log_traffic {

constexpr int kPublishers = 4;
constexpr int kPublishes = 300;
constexpr int kRequesters = 2;
constexpr int kRequests = 100;
constexpr int kTurns = 200;

// The topic of publisher p, and its text in the module's lines.
inline GUID PublisherTopic(int p) {
  return {0x7A000000u + static_cast<unsigned>(p),
          0x1111,
          0x2222,
          {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
}
inline std::string PublisherTopicText(int p) {
  char sz[64];
  snprintf(sz, sizeof sz, "{%08X-1111-2222-3344-556677889900}", 0x7A000000u + p);
  return sz;
}

constexpr GUID kService = {
    0x7B000000u, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x01}};

// The unknown endpoint publisher p asks for after its publication i.
inline std::wstring FailureName(int p, int i) {
  return L"NoSuch-" + std::to_wstring(p) + L"-" + std::to_wstring(i);
}
// The name the turn-taker on side 0 ("HbA") or 1 ("HbB") logs in turn i.
inline std::wstring TurnName(int side, int i) {
  return (side == 0 ? L"HbA-" : L"HbB-") + std::to_wstring(i);
}

inline std::string Narrow(const std::wstring& ws) { return std::string(ws.begin(), ws.end()); }

}  // namespace log_traffic
