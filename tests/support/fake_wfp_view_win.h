// What the simulated filtering engine holds, as seen from outside: the
// state files of the processes that are still alive (the objects of a dead
// process's dynamic sessions are gone with it) and the static objects,
// which outlive their session and process.
#pragma once

#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zel::testing {

// One object line of a state file: its kind and its key=value fields. A
// filter's conditions repeat the keys field/match/type/value.
struct WfpObject {
  std::string kind;
  std::multimap<std::string, std::string> fields;
  std::string get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> values;
    for (auto [it, end] = fields.equal_range(key); it != end; ++it) values.push_back(it->second);
    return values;
  }
};

struct WfpView {
  std::vector<WfpObject> objects;
  std::size_t allocations = 0;  // engine memory not yet freed
  std::vector<WfpObject> of_kind(const std::string& kind) const {
    std::vector<WfpObject> found;
    for (const WfpObject& o : objects) {
      if (o.kind == kind) found.push_back(o);
    }
    return found;
  }
};

inline bool process_alive(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

inline void read_wfp_objects(const std::filesystem::path& file, WfpView& view) {
  // The engine replaces a state file by renaming a new one over it; an open
  // that meets the rename fails with a sharing violation, so try again.
  std::ifstream in;
  for (int attempt = 0; attempt < 100; ++attempt) {
    in.open(file);
    if (in.is_open() || !std::filesystem::exists(file)) break;
    Sleep(5);
  }
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("allocations=", 0) == 0) {
      view.allocations += std::stoul(line.substr(12));
      continue;
    }
    std::istringstream words(line);
    WfpObject object;
    words >> object.kind;
    // Names hold spaces: a word without '=' continues the previous value.
    std::string word, key;
    while (words >> word) {
      const auto equals = word.find('=');
      if (equals == std::string::npos && !key.empty()) {
        auto last = std::prev(object.fields.end());
        for (auto it = object.fields.begin(); it != object.fields.end(); ++it) {
          if (it->first == key) last = it;
        }
        last->second += " " + word;
        continue;
      }
      key = word.substr(0, equals);
      object.fields.emplace(key, word.substr(equals + 1));
    }
    view.objects.push_back(std::move(object));
  }
}

inline WfpView read_wfp_view(const std::filesystem::path& dir) {
  WfpView view;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::wstring name = entry.path().filename().native();
    if (name == L"static.txt") {
      read_wfp_objects(entry.path(), view);
      continue;
    }
    if (name.rfind(L"state-", 0) != 0 || entry.path().extension() != L".txt") continue;
    if (!process_alive(static_cast<DWORD>(std::stoul(name.substr(6))))) continue;
    read_wfp_objects(entry.path(), view);
  }
  return view;
}

// The application id of the program at `path` (a drive path), as the
// platform documents it: the device path of its volume, as the system maps
// the drive (QueryDosDeviceW), then the rest of the path, lower case.
inline std::wstring expected_app_id(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  const wchar_t drive[] = {text.empty() ? L'?' : text[0], L':', L'\0'};
  wchar_t device[MAX_PATH] = {};
  if (text.size() < 3 || QueryDosDeviceW(drive, device, MAX_PATH) == 0) return L"";
  std::wstring id = std::wstring(device) + text.substr(2);
  for (wchar_t& c : id) c = static_cast<wchar_t>(towlower(c));
  return id;
}

// `id` as a state file shows a blob value: its UTF-16 bytes, NUL included,
// in lower-case hexadecimal.
inline std::string app_id_value(const std::wstring& id) {
  std::string hex;
  const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i <= id.size(); ++i) {
    const wchar_t c = i < id.size() ? id[i] : L'\0';
    for (unsigned byte : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>((c >> 8) & 0xFF)}) {
      hex += digits[byte >> 4];
      hex += digits[byte & 0xF];
    }
  }
  return hex;
}

}  // namespace zel::testing
