// The in-process transport: one bus per process, so a published text has
// already arrived; it goes straight back to the receiver, in publish order.
#include <new>

#include "NatsTransport.h"
#include "Transport.h"

namespace tavrovexac {

namespace {

class CInProcTransport : public ITransport {
 public:
  explicit CInProcTransport(ITransportReceiver* pReceiver) : m_pReceiver(pReceiver) {}

  HRESULT Open() override { return S_OK; }
  void Close() override {}
  bool IsHealthy() override { return true; }
  HRESULT Publish(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) override {
    return m_pReceiver->OnText(guidTopic, std::move(spText));
  }
  HRESULT Watch(const GUID&) override { return S_OK; }
  void Unwatch(const GUID&) override {}

 private:
  ITransportReceiver* m_pReceiver;
};

}  // namespace

std::unique_ptr<ITransport> CreateTransport(ITransportReceiver* pReceiver) {
  if (NatsChosen()) return CreateNatsTransport(pReceiver);
  return std::unique_ptr<ITransport>(new (std::nothrow) CInProcTransport(pReceiver));
}

}  // namespace tavrovexac
