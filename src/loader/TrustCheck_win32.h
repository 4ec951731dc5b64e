// The rule of the Windows trust check over one file or folder's security,
// apart from reading it, so that its cases can be tested on descriptors
// built in memory (file systems under Wine keep only coarse rights).
//
// IsTrustedSecurity(owner, DACL, bFolder): true when the owner is a trusted
// account (BUILTIN\Administrators, SYSTEM, TrustedInstaller or the user the
// process runs as) and the DACL grants no other account a right that
// changes or replaces a file (write, append, extended attributes,
// attributes, delete, DACL, owner) or, for a folder, a right that removes or
// renames its entries or re-permits it (delete child, delete, DACL, owner).
// Generic rights count as the file system maps them; inherit-only entries
// and denials are passed over; a null DACL, or an entry of another kind,
// fails. Safe from any thread.
#pragma once

#include "compat/win32.h"

namespace GenLib {

bool IsTrustedSecurity(PSID pOwner, const ACL* pDacl, bool bFolder);

}  // namespace GenLib
