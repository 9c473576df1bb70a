// Where the helper's two logs live, for the helper that writes them and the
// client that reads them: {ProgramData}\{logTag}\tun-helper.log and
// {ProgramData}\{logTag}\nb-core-service.log.
#pragma once

#include <filesystem>
#include <string_view>

namespace zel::win {

// The helper's own log and the core's captured output, in the log folder.
inline constexpr std::wstring_view HELPER_LOG_NAME = L"tun-helper.log";
inline constexpr std::wstring_view CORE_LOG_NAME = L"nb-core-service.log";

// {base}\{log_tag}, base being "ProgramData" when set and valid Unicode,
// otherwise "C:\ProgramData". Read anew at every call.
std::filesystem::path log_folder(std::string_view log_tag);

}  // namespace zel::win
