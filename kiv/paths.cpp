/*
 * Composes the tool's paths by joining fixed names onto a root chosen from the environment.
 * zem_home picks that root, the kivery folder lies below it, a perch below that, and the remaining
 * helpers name files inside a perch. None of them looks at the disk, so callers must check
 * existence themselves. perch_dir joins the id as given, which is why an id from outside has to
 * pass is_valid_id first.
 */
#include "kiv/paths.hpp"

#include <exception>

#include "kiv/system.hpp"

namespace kiv {

Env env_from_process() {
  return Env{
      .home = system::env_value("HOME"),
      .userprofile = system::env_value("USERPROFILE"),
      .zem_home = system::env_value("ZEM_HOME"),
      .session_id = system::env_value("KIV_SESSION_ID"),
  };
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::filesystem::path> zem_home(const Env& env) {
  // Taken as it stands, without ".zem": ZEM_HOME=/data gives /data, while HOME=/data gives
  // /data/.zem.
  if (!env.zem_home.empty()) return path_from_utf8(env.zem_home);
  if (!env.home.empty()) return path_from_utf8(env.home) / ".zem";
  if (!env.userprofile.empty()) return path_from_utf8(env.userprofile) / ".zem";
  return std::nullopt;
}

std::filesystem::path kivery_dir(const std::filesystem::path& zem_home) {
  return zem_home / "kivery";
}

std::filesystem::path perch_dir(const std::filesystem::path& zem_home, std::string_view agent_id) {
  return kivery_dir(zem_home) / path_from_utf8(agent_id);
}

std::filesystem::path session_cache_path(const std::filesystem::path& zem_home) {
  // Lies among the perch folders; the scan in session.cpp skips it because it considers folders
  // only.
  return kivery_dir(zem_home) / ".session-cache";
}

std::filesystem::path info_path(const std::filesystem::path& perch) { return perch / "info.json"; }
std::filesystem::path ready_path(const std::filesystem::path& perch) { return perch / "ready"; }
std::filesystem::path inbox_dir(const std::filesystem::path& perch) { return perch / "inbox"; }
std::filesystem::path spool_path(const std::filesystem::path& perch) { return perch / "spool.db"; }

std::filesystem::path has_messages_path(const std::filesystem::path& perch) {
  return perch / ".has-messages";
}

std::filesystem::path idle_ready_path(const std::filesystem::path& perch) {
  return perch / ".idle-ready";
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is given because the set contains a NUL; measured as a C string it would end
  // after the backslash.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // The system must read the id as one plain name too: on Windows "C:x" names a file relative to
  // drive C:, outside the kivery folder, and text that is not UTF-8 names no file at all.
  try {
    const auto path = path_from_utf8(id);
    // The root check rejects a drive prefix on Windows, and the comparison rejects whatever the
    // system would split into more than one name.
    return !path.has_root_path() && path == path.filename();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kiv
