// The portable parts of `zel-tun-ctl report`: the file's default name, its
// sections, and the redaction of user names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel {

// A local date and time as the report's name carries it.
struct ReportTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "zel-tun-report-{yyyyMMdd-HHmmss}.txt".
std::string report_file_name(const ReportTime& time);

// "== {title} ==", the body, its last line ended, and a blank line.
std::string report_section(std::string_view title, std::string_view body);

// `text` with "<user>" in place of the folder under a Users folder in a path
// ("C:\Users\ana\..." -> "C:\Users\<user>\...", any case, either slash,
// doubled as in JSON;
// the shared profiles Public, Default, Default User and All Users stay) and
// of each of `user_names` where it stands as a word of its own (any case;
// names shorter than two characters are left, they would hide everything).
std::string redact_user_names(std::string_view text, const std::vector<std::string>& user_names);

}  // namespace zel
