// The home listing: builds a small tree from the fuzzer's bytes in a fresh home (names with line
// breaks, controls and invalid UTF-8, deep nesting, links to anywhere, the outside included,
// files of any size, FIFOs, spool.db files of fuzzed bytes and real databases with odd rows),
// lists it, and holds the listing against the tree it knows:
// - one line per entry, in the walk's order, each showing its path and kind (a file its size and
//   the head the model expects), nothing else;
// - never anything from outside the home: an outside folder holds a marker that never shows,
//   and its names and contents are the same after every removal of a home;
// - at most listing_entry_limit entries and listing_byte_limit bytes of entry lines;
// - a spool.db shows its row counts (the right ones for a database it can read) or why they
//   cannot be read, never its bytes; its journals show no bytes either.
// The tree is built with the system's own calls, relative to open folders, so that nesting may
// go deeper than a path can name.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/home_listing.hpp"
#include "fixtures/spool.hpp"
#include "fixtures/system.hpp"
#include "fuzz_support.hpp"
#include "wide_text.hpp"

using namespace hook_chain_fuzz;

namespace {

// Marks whatever lies outside the home. The builder never writes it into the home, so the listing
// shows it only if it reads outside.
constexpr std::string_view marker = "zq8";

// What the builder writes never holds the marker.
std::string defused(std::string text) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text[at] = 'Z';
  }
  return text;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct SpoolCountsWanted {
  std::int64_t delivered = 0;
  std::int64_t pending = 0;
};

struct Node {
  enum class Kind { folder, file, link, special };
  std::string name;
  Kind kind = Kind::folder;
  std::uintmax_t size = 0;
  std::string content;  // of a file: the bytes written; the rest up to its size is a hole
  std::string target;
  std::optional<SpoolCountsWanted> counts;  // of a real database the listing can read
  std::vector<std::unique_ptr<Node>> children;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void execute(sqlite3* database, const std::string& sql) {
  sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr);
}

// The folder all runs share: the outside, planted with the marker, and the home, made afresh for
// each input. Removed when the run ends.
class Workspace {
 public:
  Workspace() {
    root_ = hook_chain::temporary_folder() /
            ("hook_chain_fuzz." + std::to_string(hook_chain::process_id()));
    hook_chain::remove_tree(root_);
    require(!hook_chain::create_private_folder(root_), "the workspace can be made");
    outside_ = root_ / "outside";
    home_ = root_ / "home";
    std::filesystem::create_directories(outside_ / (std::string(marker) + "folder"));
    std::ofstream(outside_ / (std::string(marker) + "marker")) << marker << "content\n";
    std::ofstream(outside_ / "plain.txt") << marker << "content\n";
    std::ofstream(outside_ / "spool.db", std::ios::binary)
        << database(0, {{1, std::string(marker) + "body"}});
    outside_as_made_ = outside_now();
  }
  ~Workspace() { hook_chain::remove_tree(root_); }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& outside() const { return outside_; }

  // Each entry below the outside folder, by path, with its contents (folders have none), as it
  // stands and as it was made. Links are not followed; the outside holds none.
  std::vector<std::pair<std::string, std::string>> outside_now() const {
    std::vector<std::pair<std::string, std::string>> entries;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator walk(outside_, error), end;
         !error && walk != end; walk.increment(error)) {
      const std::filesystem::path& path = walk->path();
      entries.emplace_back(path.lexically_relative(outside_).string(),
                           walk->is_directory() ? std::string("(folder)") : read_file(path));
    }
    if (error) entries.emplace_back("(cannot be listed)", error.message());
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  const std::vector<std::pair<std::string, std::string>>& outside_as_made() const {
    return outside_as_made_;
  }

  // The bytes of a spool database: `variant` picks its schema (0 and 4 the suite's, 4 in WAL
  // mode), each row is the number of one of the `delivered` values below and a body.
  std::string database(int variant, const std::vector<std::pair<int, std::string>>& rows) const {
    const std::filesystem::path scratch = root_ / "scratch.db";
    std::filesystem::remove(scratch);
    sqlite3* handle = nullptr;
    sqlite3_open_v2(scratch.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(handle, sqlite3_close);
    execute(handle, "PRAGMA synchronous = OFF");
    execute(handle, variant == 4 ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = MEMORY");
    switch (variant) {
      case 1:  // no messages table
        execute(handle, "CREATE TABLE other (x)");
        break;
      case 2:
        execute(handle, "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)");
        break;
      case 3:
        execute(handle, "CREATE TABLE rows (body, delivered)");
        execute(handle, "CREATE VIEW messages AS SELECT * FROM rows");
        break;
      default:
        execute(handle, std::string(hook_chain::spool_schema));
        break;
    }
    constexpr const char* values[] = {"0", "1", "2", "-1", "'1'", "1.0", "x'01'", "'yes'"};
    for (const auto& [delivered, body] : rows) {
      const std::string insert =
          variant == 2   ? "INSERT INTO messages (body) VALUES (?1)"
          : variant == 3 ? std::string("INSERT INTO rows VALUES (?1, ") + values[delivered] + ")"
                         : std::string(
                               "INSERT INTO messages (from_id, body, created_at, "
                               "ttl_seconds, delivered) VALUES (?1, ?1, 0, 0, ") +
                               values[delivered] + ")";
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(handle, insert.c_str(), -1, &statement, nullptr);
      sqlite3_bind_text(statement, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_step(statement);
      sqlite3_finalize(statement);
    }
    connection.reset();
    return read_file(scratch);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path outside_;
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> outside_as_made_;
};

Workspace& workspace() {
  static Workspace shared;
  return shared;
}

constexpr std::string_view odd_names[] = {"spool.db",
                                          "spool.db-journal",
                                          "spool.db-wal",
                                          "spool.db-shm",
                                          "a\nb",
                                          "\r",
                                          "\x1b[31mred\x1b[0m",
                                          "\xff\xfe",
                                          "\xc0\xaf",
                                          "-",
                                          "\xe2\x80\xa8",
                                          "\xc2\x85",
                                          "outside",
                                          " ",
                                          "\x7f",
                                          "tab\there"};

// A fuzzed link target that leads nowhere above the workspace, however links are followed: an
// absolute one is taken below the workspace, and ".." is no step ("_.." instead). The links
// made on purpose climb at most to the workspace, and none lies in the workspace itself, so no
// chain of links leads out of it: a removal that followed links could harm nothing else, and
// the outside's check would see it. The harness runs as root in CI.
std::string within_workspace(const std::string& target) {
  std::string contained = target.starts_with('/') ? workspace().root().string() : "";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = target.find('/', start);
    const std::string_view part = std::string_view(target).substr(start, end - start);
    contained += part == ".." ? "_.." : std::string(part);
    if (end == std::string::npos) break;
    contained += '/';
    start = end + 1;
  }
  return contained;
}

// Builds the tree below the home from the fuzzer's bytes, one operation after another.
class TreeBuilder {
 public:
  TreeBuilder(ByteReader& reader, Node& home, int home_fd) : reader_(reader) {
    levels_.push_back({Descriptor(::dup(home_fd)), &home});
  }

  void build() {
    int operations = 0;
    while (!reader_.done() && operations++ < 200) {
      switch (reader_.byte() % 9) {
        case 0:
          enter(make_folder(name()));
          break;
        case 1:
          if (levels_.size() > 1) levels_.pop_back();
          break;
        case 2:
          make_file();
          break;
        case 3:
          make_link();
          break;
        case 4:
          make_fifo();
          break;
        case 5:
          make_spool_of_bytes();
          break;
        case 6:
          make_real_spool();
          break;
        case 7:
          make_deep_folders();
          break;
        case 8:
          make_many_files();
          break;
      }
    }
  }

 private:
  struct Level {
    Descriptor fd;
    Node* node;
  };

  int here() const { return levels_.back().fd.get(); }

  Node& add(std::string name, Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->name = std::move(name);
    node->kind = kind;
    levels_.back().node->children.push_back(std::move(node));
    return *levels_.back().node->children.back();
  }

  // A name the folder can hold: any bytes but '/' and NUL, at most 255 of them; a few odd ones
  // that matter to the listing come by number.
  std::string name() {
    const std::uint8_t choice = reader_.byte();
    std::string name;
    if (choice >= 0xF0) {
      name = odd_names[choice - 0xF0];
    } else if (choice == 0xEF) {
      const std::string part = reader_.chunk();
      while (!part.empty() && name.size() < 255) name += part;
      name.resize(std::min<std::size_t>(name.size(), 255));
    } else {
      name = reader_.bytes(choice);
    }
    for (char& c : name) {
      if (c == '/') c = '|';
      if (c == '\0') c = '0';
    }
    if (name.empty() || name == "." || name == "..") name.insert(0, "_");
    return defused(name);
  }

  std::optional<Descriptor> make_folder(const std::string& name) {
    if (levels_.size() > 400 || ::mkdirat(here(), name.c_str(), 0755) != 0) return std::nullopt;
    Descriptor folder(::openat(here(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    add(name, Node::Kind::folder);
    if (folder.get() < 0) return std::nullopt;
    return folder;
  }

  void enter(std::optional<Descriptor> folder) {
    if (!folder) return;
    levels_.push_back({std::move(*folder), levels_.back().node->children.back().get()});
  }

  // Writes `content` to a new file; `size` above the content's length is a hole.
  Node* write_file(const std::string& name, std::string_view content, std::uintmax_t size) {
    const Descriptor file(
        ::openat(here(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (file.get() < 0) return nullptr;
    write_all(file.get(), content);
    if (size > content.size() && ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
      size = content.size();
    }
    Node& node = add(name, Node::Kind::file);
    node.size = std::max<std::uintmax_t>(size, content.size());
    node.content = content;
    return &node;
  }

  void make_file() {
    const std::string name = this->name();
    const std::uint8_t size_choice = reader_.byte();
    std::string content = defused(reader_.chunk());
    constexpr std::uintmax_t sizes[] = {
        0, 0, 4095, 4096, 4097, 79, 80, 81, 83, 84, std::uintmax_t{1} << 40};
    std::uintmax_t size = sizes[size_choice % std::size(sizes)];
    if (size_choice % std::size(sizes) == 1 && !content.empty()) {
      // Real bytes past the head the listing reads.
      while (content.size() < 5000) content += content;
    }
    if (size < content.size()) size = content.size();
    write_file(name, content, size);
  }

  void make_link() {
    const std::string name = this->name();
    std::string target;
    const std::string outside = workspace().outside().string();
    switch (reader_.byte() % 10) {
      case 0:
        target = within_workspace(reader_.chunk());
        break;
      case 1:
        for (std::size_t up = 0; up < levels_.size(); ++up) target += "../";
        target += "outside";
        break;
      case 2:
        target = outside;
        break;
      case 3:
        target = outside + "/plain.txt";
        break;
      case 4:
        target = outside + "/spool.db";
        break;
      case 5:
        // The workspace holds the outside and the home itself: a removal that followed this link
        // would empty the outside, which every input checks.
        target = workspace().root().string();
        break;
      case 6:
        target = ".";
        break;
      case 7:
        target = "..";
        break;
      case 8:
        target = name;
        break;
      default: {
        const std::string part = reader_.chunk();
        while (!part.empty() && target.size() < 4000) target += part;
        target = within_workspace(target);  // the repeats may make a ".." of their own
        break;
      }
    }
    for (char& c : target) {
      if (c == '\0') c = '0';
    }
    target = defused(target);
    if (::symlinkat(target.c_str(), here(), name.c_str()) != 0) return;
    add(name, Node::Kind::link).target = target;
  }

  void make_fifo() {
    const std::string name = this->name();
    if (::mkfifoat(here(), name.c_str(), 0644) == 0) add(name, Node::Kind::special);
  }

  // A spool.db or one of its journals, of fuzzed bytes that start as SQLite's files do.
  void make_spool_of_bytes() {
    const std::uint8_t choice = reader_.byte();
    const std::string content =
        defused((choice & 4 ? "" : std::string("SQLite format 3\0", 16)) + reader_.chunk());
    write_file(std::string(odd_names[choice % 4]), content, content.size());
  }

  // A real spool database with odd rows, whole, or cut short or with a byte changed.
  void make_real_spool() {
    const int variant = reader_.byte() % 7;
    const int row_count = reader_.byte() % 6;
    std::vector<std::pair<int, std::string>> rows;
    SpoolCountsWanted counts;
    for (int i = 0; i < row_count; ++i) {
      const int delivered = reader_.byte() % 8;
      std::string body = defused(reader_.chunk());
      if (body.size() % 2 == 1) {
        while (body.size() < 3000) body += body;  // long enough to spill onto overflow pages
      }
      rows.emplace_back(delivered, body + std::string(marker) + "body");
      // 1, '1' and 1.0 are stored as the integer 1 in an INTEGER column; x'01' and 'yes' stay.
      if (delivered == 1 || delivered == 4 || delivered == 5) ++counts.delivered;
      if (delivered == 0) ++counts.pending;
    }
    std::string bytes = workspace().database(variant == 5 || variant == 6 ? 0 : variant, rows);
    const std::size_t offset =
        (std::size_t{reader_.byte()} << 8 | reader_.byte()) % (bytes.size() + 1);
    if (variant == 5) bytes.resize(offset);
    if (variant == 6 && offset < bytes.size()) bytes[offset] = static_cast<char>(reader_.byte());
    Node* node = write_file("spool.db", bytes, bytes.size());
    if (node != nullptr && variant == 0) node->counts = counts;
  }

  void make_deep_folders() {
    const int depth = reader_.byte() % 64 + 1;
    const std::string name = this->name();
    for (int i = 0; i < depth; ++i) enter(make_folder(name));
  }

  void make_many_files() {
    const int count = reader_.byte() % 80;
    const std::string suffix = this->name().substr(0, 200);
    for (int i = 0; i < count; ++i) write_file(std::to_string(i) + suffix, "", 0);
  }

  ByteReader& reader_;
  std::vector<Level> levels_;
};

struct ListedEntry {
  std::string path;  // relative to the home, '/' between the parts
  const Node* node;
};

// The entries in the order of the walk: each folder's entries by name, byte for byte, each folder
// followed by what it holds.
void flatten(const Node& folder, const std::string& prefix, std::vector<ListedEntry>& entries) {
  std::vector<const Node*> children;
  for (const auto& child : folder.children) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const Node* a, const Node* b) { return a->name < b->name; });
  for (const Node* child : children) {
    const std::string path = prefix.empty() ? child->name : prefix + "/" + child->name;
    entries.push_back({path, child});
    if (child->kind == Node::Kind::folder) flatten(*child, path, entries);
  }
}

// The spool database in `folder` can be read when its path can be handed to SQLite and no journal
// stands beside it.
bool spool_readable(const Node& folder, const std::string& path) {
  for (const auto& child : folder.children) {
    if (child->name.starts_with("spool.db-")) return false;
  }
  const std::string absolute = hook_chain::path_utf8(workspace().home()) + "/" + path;
  return is_valid_utf8(absolute) && absolute.size() < 400;
}

const Node* parent_of(const Node& root, const Node* node) {
  for (const auto& child : root.children) {
    if (child.get() == node) return &root;
    if (const Node* found = parent_of(*child, node)) return found;
  }
  return nullptr;
}

// The first `count` bytes of a file: what was written, then the hole's zeros.
std::string file_bytes(const Node& file, std::size_t count) {
  std::string bytes = file.content.substr(0, count);
  if (bytes.size() < count && bytes.size() < file.size) {
    bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(count, file.size)), '\0');
  }
  return bytes;
}

// How many bytes of a file's head the listing shows: all of a file of at most listing_head_bytes;
// of a longer one, as many whole characters as fit, when the characters up to the cut are UTF-8.
// Nothing when the bytes there are no UTF-8: then a cut short by less than a character (three
// bytes) is all that can be asked.
std::optional<std::size_t> head_length(const Node& file) {
  const std::size_t limit = hook_chain::listing_head_bytes;
  if (file.size <= limit) return static_cast<std::size_t>(file.size);
  const std::string bytes = file_bytes(file, limit + 3);
  std::size_t fits = 0;
  for (const Utf8Unit& unit : utf8_units(bytes)) {
    if (unit.offset >= limit) break;
    if (!unit.valid) return std::nullopt;
    if (unit.offset + unit.length <= limit) fits = unit.offset + unit.length;
  }
  return fits;
}

// What the listing shows after a file's size: nothing for a large or empty file, else
// ", first <n>" when the head is not all of it, then ": " and the head.
std::string head_details(const Node& file, std::size_t length) {
  if (file.size == 0 || file.size > hook_chain::listing_small_file_bytes) return {};
  std::string details;
  if (length < file.size) details += ", first " + std::to_string(length);
  return details + ": " + plain_on_one_line(file_bytes(file, length));
}

// The whole line the listing must show for an entry, when the model knows all of it: not for a
// spool.db whose counts it cannot tell, nor for a head cut where the bytes are no UTF-8.
std::optional<std::string> expected_line(const Node& home, const ListedEntry& entry) {
  const Node& node = *entry.node;
  std::string details;
  switch (node.kind) {
    case Node::Kind::folder:
      details = "folder";
      break;
    case Node::Kind::link:
      details = "link -> " + plain_on_one_line(node.target);
      break;
    case Node::Kind::special:
      details = "special file";
      break;
    case Node::Kind::file: {
      details = "file, " + std::to_string(node.size) + " bytes";
      if (node.name == "spool.db") {
        if (!node.counts || !spool_readable(*parent_of(home, &node), entry.path)) {
          return std::nullopt;
        }
        details += ", rows: " + std::to_string(node.counts->delivered) + " delivered, " +
                   std::to_string(node.counts->pending) + " pending";
      } else if (!node.name.starts_with("spool.db")) {
        const std::optional<std::size_t> length = head_length(node);
        if (!length) return std::nullopt;
        details += head_details(node, *length);
      }
      break;
    }
  }
  return plain_on_one_line(entry.path) + "  " + details;
}

void check_details(const Node& home, const ListedEntry& entry, std::string_view details,
                   const std::string& listing) {
  const Node& node = *entry.node;
  const auto where = [&] {
    return "entry " + hex(entry.path) + "\ndetails " + hex(details) + "\nlisting " + hex(listing);
  };
  switch (node.kind) {
    case Node::Kind::folder:
      require(details == "folder", "a folder that can be listed shows as a folder", where);
      return;
    case Node::Kind::link:
      require(details == "link -> " + plain_on_one_line(node.target),
              "a link shows its target, and is never followed", where);
      return;
    case Node::Kind::special:
      require(details == "special file", "a FIFO shows as a special file, unopened", where);
      return;
    case Node::Kind::file:
      break;
  }
  const std::string size =
      "file, " + std::to_string(node.size) + (node.size == 1 ? " byte" : " bytes");
  require(details.starts_with(size), "a file shows its size", where);
  if (node.name == "spool.db") {
    static const std::regex counted(", rows: ([0-9]+) delivered, ([0-9]+) pending");
    const std::string rest(details.substr(size.size()));
    std::smatch counts;
    const bool has_counts = std::regex_match(rest, counts, counted);
    require(has_counts || rest.starts_with(", rows cannot be read: "),
            "a spool.db shows its row counts or why they cannot be read, never its bytes", where);
    if (node.counts && spool_readable(*parent_of(home, &node), entry.path)) {
      require(has_counts && counts[1] == std::to_string(node.counts->delivered) &&
                  counts[2] == std::to_string(node.counts->pending),
              "a readable spool.db shows its delivered and pending rows", where);
    }
    return;
  }
  if (node.name.starts_with("spool.db")) {
    require(details == size, "a spool journal shows no bytes", where);
    return;
  }
  const std::string_view head = details.substr(size.size());
  if (const std::optional<std::size_t> length = head_length(node)) {
    require(head == head_details(node, *length),
            "a small file shows its first bytes, as many whole characters as fit; a large one none",
            where);
    return;
  }
  // Bytes that are no UTF-8 at the cut: the head is cut at most three bytes short.
  bool matches = false;
  const std::size_t limit = hook_chain::listing_head_bytes;
  for (std::size_t length = limit - 3; length <= limit && !matches; ++length) {
    matches = head == head_details(node, length);
  }
  require(matches, "a small file shows its first bytes, cut at most a character short", where);
}

void check_listing(const Node& home, bool home_is_link, const std::string& listing) {
  const std::string lead = "\n\n" + std::string(hook_chain::listing_header) + "\n";
  require(listing.starts_with(lead) && listing.ends_with("\n"),
          "the listing is its header and whole lines", [&] { return std::string(hex(listing)); });
  require(is_valid_utf8(listing), "the listing is valid UTF-8",
          [&] { return std::string(hex(listing)); });
  for (const char c : listing) {
    require(c == '\n' || !is_c0_or_delete(static_cast<unsigned char>(c)),
            "the listing holds no control but its line feeds",
            [&] { return std::string(hex(listing)); });
  }
  require(listing.find(marker) == std::string::npos, "nothing outside the home is listed",
          [&] { return std::string(listing); });

  std::vector<std::string_view> lines;
  std::string_view rest = std::string_view(listing).substr(lead.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (home_is_link) {
    require(lines.size() == 1 && lines[0].starts_with("(cannot be listed: "),
            "a home that is a link is not listed", [&] { return std::string(listing); });
    return;
  }
  std::vector<ListedEntry> entries;
  flatten(home, "", entries);
  if (entries.empty()) {
    require(lines.size() == 1 && lines[0] == "(empty)", "an empty home shows as empty",
            [&] { return std::string(listing); });
    return;
  }
  std::size_t shown = 0;
  std::size_t entry_bytes = 0;
  while (shown < lines.size() && shown < entries.size()) {
    const std::string start = plain_on_one_line(entries[shown].path) + "  ";
    if (!lines[shown].starts_with(start)) break;
    check_details(home, entries[shown], lines[shown].substr(start.size()), listing);
    entry_bytes += lines[shown].size() + 1;
    ++shown;
  }
  require(shown <= hook_chain::listing_entry_limit, "the listing keeps to its entry limit",
          [&] { return std::string(listing); });
  require(entry_bytes <= hook_chain::listing_byte_limit, "the listing keeps to its byte limit",
          [&] { return std::string(listing); });
  const std::vector<std::string_view> trailer(lines.begin() + static_cast<std::ptrdiff_t>(shown),
                                              lines.end());
  if (shown == entries.size()) {
    require(trailer.empty(), "one line per entry and nothing else",
            [&] { return std::string(listing); });
  } else if (shown == hook_chain::listing_entry_limit) {
    require(trailer.size() == 1 && trailer[0] == "... cut after 64 entries",
            "a listing cut at its entry limit says so", [&] { return std::string(listing); });
  } else {
    require(trailer.size() == 1 && trailer[0] == "... cut at 8 KiB",
            "each entry shows as one line in the walk's order, or the listing says it was cut",
            [&] {
              return std::string("expected entry " + hex(entries[shown].path) + "\nlisting " +
                                 hex(listing));
            });
    // The next entry's line must not have fitted, when the model knows it whole.
    if (const std::optional<std::string> next = expected_line(home, entries[shown])) {
      require(entry_bytes + next->size() + 1 > hook_chain::listing_byte_limit,
              "a listing is cut at 8 KiB only when the next line would not fit",
              [&] { return std::string("next line " + hex(*next) + "\nlisting " + hex(listing)); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Workspace& space = workspace();
  const std::filesystem::path& home = space.home();
  hook_chain::remove_tree(home);
  require(!std::filesystem::exists(std::filesystem::symlink_status(home)),
          "remove_tree removes the whole tree of the last input");
  require(space.outside_now() == space.outside_as_made(),
          "remove_tree leaves the outside as it was: it follows no link");

  ByteReader reader(data, size);
  Node root;
  const bool home_is_link = reader.byte() == 0xFF;
  if (home_is_link) {
    std::filesystem::create_directory_symlink(space.outside(), home);
  } else {
    require(!hook_chain::create_private_folder(home), "the home can be made");
    const Descriptor home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY));
    TreeBuilder(reader, root, home_fd.get()).build();
  }
  std::string listing;
  try {
    listing = hook_chain::home_listing(home);
  } catch (...) {
    broken("home_listing never throws");
  }
  check_listing(root, home_is_link, listing);
  return 0;
}
