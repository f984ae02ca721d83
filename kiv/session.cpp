/*
 * Finds the perch for a session id, using a JSON cache to avoid reading the info file of each
 * perch. resolve_perch tries the cache, falls back to the scan and records what the scan found, so
 * the next lookup can be direct. The cache is only a shortcut: when it is missing, damaged or
 * stale, the info files still decide.
 */
#include "kiv/session.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "kiv/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Callers choose the type: ordered_json keeps the cache's keys in their order when it is
// rewritten, plain json does for info files that are only read. A missing or unreadable file gives
// null.
template <typename Json>
Json read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Json(nullptr);
  try {
    const std::string text = read_file(path);
    // Malformed text gives a discarded value instead of an exception; is_object() is false for it
    // as for null, so one check by the caller covers both.
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

std::vector<fs::path> perch_folders(const fs::path& kivery) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const auto& entry : system::list_folder(kivery, ec)) {
    if (entry.folder) folders.push_back(kivery / entry.name);
  }
  // Listing order depends on the file system; sorting makes the same folder win each time when two
  // infos carry the same session id.
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  // The type is checked first because get<std::string>() throws on, say, a number.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> session_id_from(std::string_view payload, const Env& env) {
  const auto doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    auto id = string_member(doc, "session_id");
    if (id && !id->empty()) return id;
  }
  if (!env.session_id.empty()) return env.session_id;
  return std::nullopt;
}

nlohmann::ordered_json read_session_cache(const fs::path& zem_home) {
  auto cache = read_json_file<nlohmann::ordered_json>(session_cache_path(zem_home));
  if (!cache.is_object()) return nlohmann::ordered_json::object();
  return cache;
}

void record_session(const fs::path& zem_home, const std::string& session_id,
                    const std::string& agent_id) {
  auto cache = read_session_cache(zem_home);
  cache[session_id] = agent_id;
  const auto text =
      cache.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  write_file_atomic(session_cache_path(zem_home), text);
}

std::optional<Perch> find_perch_by_scan(const fs::path& zem_home, std::string_view session_id) {
  for (const auto& folder : perch_folders(kivery_dir(zem_home))) {
    const auto info = read_json_file<nlohmann::json>(info_path(folder));
    // An absent or non-string session_id is an empty optional, which differs from any given id, so
    // that folder is skipped.
    if (!info.is_object() || string_member(info, "session_id") != session_id) continue;
    auto agent_id = string_member(info, "kiv_id");
    if (!agent_id || !is_valid_id(*agent_id)) agent_id = utf8_of(folder.filename());
    return Perch{.agent_id = *agent_id, .dir = folder};
  }
  return std::nullopt;
}

std::optional<Perch> resolve_perch(const fs::path& zem_home, const std::string& session_id,
                                   const Warn& warn) {
  const auto cache = read_session_cache(zem_home);
  if (const auto hit = cache.find(session_id); hit != cache.end() && hit->is_string()) {
    const auto agent_id = hit->get<std::string>();
    std::error_code ec;
    // The cached id is about to become a path, so an entry such as "../x" is passed over. A
    // rejected or stale entry falls through to the scan, which replaces it if it finds the
    // session.
    if (is_valid_id(agent_id) && fs::is_directory(perch_dir(zem_home, agent_id), ec)) {
      return Perch{.agent_id = agent_id, .dir = perch_dir(zem_home, agent_id)};
    }
  }

  auto found = find_perch_by_scan(zem_home, session_id);
  // A miss is not recorded, so an agent that registers later is found by the next lookup.
  if (!found) return std::nullopt;
  try {
    record_session(zem_home, session_id, found->agent_id);
  } catch (const std::exception& e) {
    if (warn) warn(std::string("cannot update the session cache: ") + e.what());
  }
  return found;
}

}  // namespace kiv
