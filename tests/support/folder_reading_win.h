// A folder as the folder-chain judgement reads it, built from SDDL: Wine
// reads folder descriptors back from Unix modes, so the judgements are shown
// on descriptors of the test's own.
#pragma once

#include <windows.h>

#include <sddl.h>

#include <string>

#include "trust/folder_chain_win.h"

namespace zel::testing {

inline trust::FolderReading folder_reading(const std::wstring& path, const std::wstring& sddl,
                                           DWORD attributes = FILE_ATTRIBUTE_DIRECTORY) {
  trust::FolderReading reading;
  reading.path = path;
  reading.attributes = attributes;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return reading;  // no descriptor: no DACL, which the judgement refuses
  }
  reading.descriptor.reset(descriptor);
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(descriptor, &present, &reading.dacl, &defaulted);
  if (!present) reading.dacl = nullptr;
  GetSecurityDescriptorOwner(descriptor, &reading.owner, &defaulted);
  return reading;
}

}  // namespace zel::testing
