// Holds filtering-engine state until it is killed, for the tests that a
// dead process leaves the right things behind:
//   guard_holder CORE                an IPv6 guard for the program CORE;
//   guard_holder --hold-transaction  an open read/write transaction (the
//                                    engine's lock), as another program
//                                    busy with the engine would;
//   guard_holder --static-sublayer   a sublayer added by a session opened
//                                    without the dynamic flag;
//   guard_holder --hard-permit       what another VPN might install: a provider
//                                    "Other VPN", a sublayer weighted above the
//                                    guard's, and a permit filter "Other VPN
//                                    permit" at the IPv6 connect layer that
//                                    clears the action right.
// It writes "holding" to standard output once the state is in place.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <utility>

#include "common/win/dll_search_win.h"
#include "guard/ipv6_guard_win.h"

namespace {

// {5a7c0d1e-0000-4000-8000-57a71c5b1a7e}
constexpr GUID kStaticSublayer = {0x5a7c0d1e, 0x0000, 0x4000, {0x80, 0x00, 0x57, 0xa7, 0x1c, 0x5b, 0x1a, 0x7e}};
// {0e7e4f1a-0000-4000-8000-0a4e7f1a0001}, {…0002}
constexpr GUID kOtherProvider = {0x0e7e4f1a, 0x0000, 0x4000, {0x80, 0x00, 0x0a, 0x4e, 0x7f, 0x1a, 0x00, 0x01}};
constexpr GUID kOtherSublayer = {0x0e7e4f1a, 0x0000, 0x4000, {0x80, 0x00, 0x0a, 0x4e, 0x7f, 0x1a, 0x00, 0x02}};

// Adds the other program's provider, sublayer and hard permit in one transaction.
bool add_hard_permit(const zel::wfp::Api& api, HANDLE engine) {
  std::wstring provider_name = L"Other VPN", sublayer_name = L"Other VPN sublayer", filter_name = L"Other VPN permit";
  FWPM_PROVIDER0 provider{};
  provider.providerKey = kOtherProvider;
  provider.displayData.name = provider_name.data();
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kOtherSublayer;
  sublayer.displayData.name = sublayer_name.data();
  sublayer.providerKey = const_cast<GUID*>(&kOtherProvider);
  sublayer.weight = 0xFFFF;
  FWPM_FILTER0 filter{};
  filter.displayData.name = filter_name.data();
  filter.flags = zel::wfp::FILTER_FLAG_CLEAR_ACTION_RIGHT;
  filter.providerKey = const_cast<GUID*>(&kOtherProvider);
  filter.layerKey = zel::wfp::LAYER_ALE_AUTH_CONNECT_V6;
  filter.subLayerKey = kOtherSublayer;
  filter.action.type = zel::wfp::ACTION_PERMIT;
  // Not in the guard's table: bound here from the library the guard loaded.
  const auto provider_add =
      zel::win::find_function<decltype(&FwpmProviderAdd0)>(GetModuleHandleW(L"fwpuclnt.dll"), "FwpmProviderAdd0");
  UINT64 id = 0;
  return provider_add != nullptr && api.transaction_begin(engine, 0) == ERROR_SUCCESS &&
         provider_add(engine, &provider, nullptr) == ERROR_SUCCESS &&
         api.sublayer_add(engine, &sublayer, nullptr) == ERROR_SUCCESS &&
         api.filter_add(engine, &filter, nullptr, &id) == ERROR_SUCCESS &&
         api.transaction_commit(engine) == ERROR_SUCCESS;
}

enum class Hold { transaction, static_sublayer, hard_permit };

int hold_engine_state(Hold hold) {
  const bool transaction = hold == Hold::transaction;
  const auto& bound = zel::wfp::api();
  if (!bound) return 4;
  const zel::wfp::Api& api = *bound.value();
  std::wstring name = L"guard_holder";
  FWPM_SESSION0 session{};
  session.displayData.name = name.data();
  session.flags = hold == Hold::static_sublayer ? 0 : zel::wfp::SESSION_FLAG_DYNAMIC;
  // Long enough to outwait a transaction of the program under test on a
  // loaded machine: this holder must end up holding.
  session.txnWaitTimeoutInMSec = 15000;
  HANDLE engine = nullptr;
  if (api.engine_open(nullptr, zel::wfp::AUTHN_WINNT, nullptr, &session, &engine) != ERROR_SUCCESS) return 5;
  if (transaction) {
    if (api.transaction_begin(engine, 0) != ERROR_SUCCESS) return 6;
  } else if (hold == Hold::hard_permit) {
    if (!add_hard_permit(api, engine)) return 8;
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
  const std::pair<const wchar_t*, Hold> holds[] = {{L"--hold-transaction", Hold::transaction},
                                                   {L"--static-sublayer", Hold::static_sublayer},
                                                   {L"--hard-permit", Hold::hard_permit}};
  for (const auto& [name, hold] : holds) {
    if (mode == name) {
      LocalFree(argv);
      return hold_engine_state(hold);
    }
  }
  auto guard = zel::install_guard(argv[1]);
  LocalFree(argv);
  if (!guard) return 1;
  std::fputs("holding\n", stdout);
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
