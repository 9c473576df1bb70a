// Holds filtering-engine state until it is killed, for the tests that a
// dead process leaves the right things behind:
//   guard_holder CORE                an IPv6 guard for the program CORE;
//   guard_holder --hold-transaction  an open read/write transaction (the
//                                    engine's lock), as another program
//                                    busy with the engine would;
//   guard_holder --static-sublayer   a sublayer added by a session opened
//                                    without the dynamic flag.
// It writes "holding" to standard output once the state is in place.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "common/win/dll_search_win.h"
#include "guard/ipv6_guard_win.h"

namespace {

// {5a7c0d1e-0000-4000-8000-57a71c5b1a7e}
constexpr GUID kStaticSublayer = {0x5a7c0d1e, 0x0000, 0x4000, {0x80, 0x00, 0x57, 0xa7, 0x1c, 0x5b, 0x1a, 0x7e}};

int hold_engine_state(bool transaction) {
  const auto& bound = zel::wfp::api();
  if (!bound) return 4;
  const zel::wfp::Api& api = *bound.value();
  std::wstring name = L"guard_holder";
  FWPM_SESSION0 session{};
  session.displayData.name = name.data();
  session.flags = transaction ? zel::wfp::SESSION_FLAG_DYNAMIC : 0;
  // Long enough to outwait a transaction of the program under test on a
  // loaded machine: this holder must end up holding.
  session.txnWaitTimeoutInMSec = 15000;
  HANDLE engine = nullptr;
  if (api.engine_open(nullptr, zel::wfp::AUTHN_WINNT, nullptr, &session, &engine) != ERROR_SUCCESS) return 5;
  if (transaction) {
    if (api.transaction_begin(engine, 0) != ERROR_SUCCESS) return 6;
  } else {
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kStaticSublayer;
    sublayer.displayData.name = name.data();
    if (api.sublayer_add(engine, &sublayer, nullptr) != ERROR_SUCCESS) return 7;
  }
  std::fputs("holding\n", stdout);
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int main() {
  // As the helper's own main does.
  if (!zel::win::restrict_dll_search()) return 3;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"--hold-transaction" || mode == L"--static-sublayer") {
    LocalFree(argv);
    return hold_engine_state(mode == L"--hold-transaction");
  }
  auto guard = zel::install_guard(argv[1]);
  LocalFree(argv);
  if (!guard) return 1;
  std::fputs("holding\n", stdout);
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
