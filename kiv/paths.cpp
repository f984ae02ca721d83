#include "kiv/paths.hpp"

#include <cstdlib>

namespace kiv {

namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

Env env_from_process() {
  return Env{
      .home = env_value("HOME"),
      .userprofile = env_value("USERPROFILE"),
      .zem_home = env_value("ZEM_HOME"),
      .session_id = env_value("KIV_SESSION_ID"),
  };
}

std::optional<std::filesystem::path> zem_home(const Env& env) {
  if (!env.zem_home.empty()) return std::filesystem::path(env.zem_home);
  if (!env.home.empty()) return std::filesystem::path(env.home) / ".zem";
  if (!env.userprofile.empty()) return std::filesystem::path(env.userprofile) / ".zem";
  return std::nullopt;
}

std::filesystem::path kivery_dir(const std::filesystem::path& zem_home) {
  return zem_home / "kivery";
}

std::filesystem::path perch_dir(const std::filesystem::path& zem_home, std::string_view agent_id) {
  return kivery_dir(zem_home) / agent_id;
}

std::filesystem::path session_cache_path(const std::filesystem::path& zem_home) {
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
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace kiv
