/*
 * Turns the filtering engine's live configuration into a GuardCensus and has guard_conflicts judge
 * it. Sublayers are read first, then the filters of the IPv6 connect layer, both through
 * each_entry, which pages through an enumeration and hands each entry to a lambda. The lambdas
 * copy what the census keeps, because an entry's memory lasts only as long as its batch. Provider
 * names are looked up last, through the same engine handle. A failed enumeration fails the whole
 * read, while a failed provider lookup only falls back to the key's text.
 */
#include "guard/filter_census_win.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "common/win/text_win.h"
#include "guard/wfp_defs_win.h"

namespace zel {

namespace {

// Far beyond any machine's filters: a census that reads more stops.
constexpr std::size_t kMostEntries = 100000;
constexpr UINT32 kBatch = 256;

// Keeps the 16 bytes in memory order, so that read_guard_conflicts can copy a key straight back
// into a GUID for the provider lookup.
WfpKey key_of(const GUID& guid) {
  WfpKey key;
  std::memcpy(key.data(), &guid, key.size());
  return key;
}

// The text takes 38 characters and a NUL (32 digits, four hyphens, two braces), which fits the 40
// bytes.
std::string guid_text(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string name_of(const FWPM_DISPLAY_DATA0& display) {
  return display.name == nullptr ? std::string() : win::to_utf8(display.name);
}

// How one enumeration's failures are named.
struct EnumNames {
  const char* step;
  const char* open;
  const char* next;
};
constexpr EnumNames kSublayers{"sublayer-enum", "FwpmSubLayerCreateEnumHandle0", "FwpmSubLayerEnum0"};
constexpr EnumNames kFilters{"filter-enum", "FwpmFilterCreateEnumHandle0", "FwpmFilterEnum0"};

// Every entry of one enumeration, batch by batch, each batch freed after
// `take` has read it. The enumeration handle is closed on every path.
template <class Entry, class Template, class Take>
Status each_entry(const wfp::Api& api, HANDLE engine, const EnumNames& names, const Template* selection,
                  DWORD(WINAPI* open)(HANDLE, const Template*, HANDLE*),
                  DWORD(WINAPI* next)(HANDLE, HANDLE, UINT32, Entry***, UINT32*), DWORD(WINAPI* close)(HANDLE, HANDLE),
                  Take take) {
  HANDLE enumeration = nullptr;
  if (const DWORD rc = open(engine, selection, &enumeration); rc != ERROR_SUCCESS) {
    return wfp::step_error(names.step, rc, names.open);
  }
  // Built only once the open has succeeded, so a failed open closes nothing. It is declared before
  // the batches and therefore outlives each of them.
  struct Close {
    HANDLE engine, enumeration;
    DWORD(WINAPI* close)(HANDLE, HANDLE);
    ~Close() { close(engine, enumeration); }
  } const closing{engine, enumeration, close};
  for (std::size_t read = 0; read < kMostEntries;) {
    wfp::EngineMemory<Entry*> batch(api);
    UINT32 returned = 0;
    if (const DWORD rc = next(engine, enumeration, kBatch, batch.put(), &returned); rc != ERROR_SUCCESS) {
      return wfp::step_error(names.step, rc, names.next);
    }
    for (UINT32 i = 0; i < returned && batch.get() != nullptr; ++i) {
      if (batch.get()[i] != nullptr) take(*batch.get()[i]);
    }
    // The limit is tested between batches, so full batches end after the 391st, at 100096 entries.
    read += returned;
    // A short batch is the last one: 600 entries come as 256, 256 and 88. Exactly 512 need a third
    // call, which returns none.
    if (returned < kBatch) break;
  }
  return {};
}

}  // namespace

Result<std::vector<GuardConflict>> read_guard_conflicts(const wfp::Api& api, HANDLE engine) {
  GuardCensus census;
  FWPM_SUBLAYER_ENUM_TEMPLATE0 every_sublayer{};
  if (auto read = each_entry(api, engine, kSublayers, &every_sublayer, api.sublayer_enum_open, api.sublayer_enum,
                             api.sublayer_enum_close,
                             [&](const FWPM_SUBLAYER0& s) {
                               census.sublayers.push_back({key_of(s.subLayerKey), s.weight});
                             });
      !read) {
    return std::move(read).error();
  }
  FWPM_FILTER_ENUM_TEMPLATE0 connect_v6{};
  connect_v6.layerKey = wfp::LAYER_ALE_AUTH_CONNECT_V6;
  // The template carries no conditions, so no filter is left out for the conditions it has.
  connect_v6.enumType = FWP_FILTER_ENUM_OVERLAPPING;
  connect_v6.actionMask = 0xFFFFFFFF;  // every action
  if (auto read =
          each_entry(api, engine, kFilters, &connect_v6, api.filter_enum_open, api.filter_enum, api.filter_enum_close,
                     [&](const FWPM_FILTER0& f) {
                       std::optional<WfpKey> provider;
                       if (f.providerKey != nullptr) provider = key_of(*f.providerKey);
                       census.filters.push_back({f.filterId, name_of(f.displayData), provider, key_of(f.subLayerKey),
                                                 static_cast<std::uint32_t>(f.action.type), f.flags});
                     });
      !read) {
    return std::move(read).error();
  }

  // Only the conflicts' providers are named, each once.
  std::vector<GuardConflict> conflicts = guard_conflicts(census);
  std::map<WfpKey, std::string> names;
  for (GuardConflict& conflict : conflicts) {
    if (!conflict.provider_key) continue;
    // try_emplace tells whether the key is new: three conflicts of one provider cost one lookup,
    // and the later two reuse the stored text.
    auto [it, fresh] = names.try_emplace(*conflict.provider_key);
    if (fresh) {
      GUID key;
      std::memcpy(&key, conflict.provider_key->data(), sizeof key);
      wfp::EngineMemory<FWPM_PROVIDER0> provider(api);
      // The tests run in this order because each pointer is checked before it is followed. A
      // provider with an empty name is treated like one without a name.
      const bool named = api.provider_get_by_key(engine, &key, provider.put()) == ERROR_SUCCESS &&
                         provider.get() != nullptr && provider.get()->displayData.name != nullptr &&
                         *provider.get()->displayData.name != L'\0';
      it->second = named ? name_of(provider.get()->displayData) : guid_text(key);
    }
    conflict.provider = it->second;
  }
  return conflicts;
}

Result<std::vector<GuardConflict>> read_guard_conflicts() {
  auto session = wfp::open_dynamic_session(L"ZEL TUN guard census");
  if (!session) return std::move(session).error();
  // The session stays open until the result is built, and the result holds copies only, so nothing
  // in it depends on the engine afterwards.
  return read_guard_conflicts(session->api(), session->get());
}

}  // namespace zel
