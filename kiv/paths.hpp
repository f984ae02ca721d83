// Where the tool finds its data: the zem home, the perches under it and the files in a perch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The environment variables the tool reads. An empty string means unset.
struct Env {
  std::string home;         // HOME
  std::string userprofile;  // USERPROFILE
  std::string zem_home;     // ZEM_HOME
  std::string session_id;   // KIV_SESSION_ID
};

Env env_from_process();

// Paths hold UTF-8 text on every platform: they are built from it and shown as it, never
// through the narrow code page of the system.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// ZEM_HOME when set, else <HOME>/.zem, else <USERPROFILE>/.zem; nothing when none is set.
std::optional<std::filesystem::path> zem_home(const Env& env);

std::filesystem::path kivery_dir(const std::filesystem::path& zem_home);
std::filesystem::path perch_dir(const std::filesystem::path& zem_home, std::string_view agent_id);
std::filesystem::path session_cache_path(const std::filesystem::path& zem_home);

std::filesystem::path info_path(const std::filesystem::path& perch);
std::filesystem::path ready_path(const std::filesystem::path& perch);
std::filesystem::path inbox_dir(const std::filesystem::path& perch);
std::filesystem::path spool_path(const std::filesystem::path& perch);
std::filesystem::path has_messages_path(const std::filesystem::path& perch);
std::filesystem::path idle_ready_path(const std::filesystem::path& perch);

// Agent and sender ids are plain names: not empty, not "." or "..", without '/', '\\' or NUL,
// and read by the system as one file name (on Windows, not "C:x"), so an id can never reach
// outside the kivery folder.
bool is_valid_id(std::string_view id);

}  // namespace kiv
