#include "routes/classic_catalog.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "routes/catalog_yaml.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <system_error>
#include <utility>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using catalog_yaml::Node;

constexpr std::string_view kGpxUrlPrefix = "classic-gpx:";
constexpr std::string_view kGpxFilePrefix = "classic-gpx-file:";
constexpr std::string_view kDefaultLinkText = "Source";
constexpr char kUnitSeparator = '\x1f';

std::string trimmed(std::string_view s) { return std::string(text::strip(s)); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// --- URLs ------------------------------------------------------------------------------

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  bool has_credentials = false;
};

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Splits an address the usual way: a scheme before the first ":", an authority after "//"
// up to the first "/", "?" or "#", user information before its last "@", a host (in
// brackets for IPv6) before any port. No value for addresses holding white space or
// control characters, or an unclosed IPv6 bracket.
std::optional<UrlParts> split_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  UrlParts parts;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return parts;
  parts.scheme = text::to_lower_ascii(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host_part = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    const std::size_t separator = user_info.find(':');
    const std::string_view user = user_info.substr(0, separator);
    const std::string_view password =
        separator == std::string_view::npos ? std::string_view() : user_info.substr(separator + 1);
    parts.has_credentials = !user.empty() || !password.empty();
  }
  if (const std::size_t open = host_part.find('['); open != std::string_view::npos) {
    const std::size_t close = host_part.find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(host_part.substr(open + 1, close - open - 1));
  } else {
    parts.host = std::string(host_part.substr(0, host_part.find(':')));
  }
  return parts;
}

std::string checked_link_url(std::string_view url) {
  std::string address = trimmed(url);
  const auto parts = split_url(address);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    throw ClassicCatalogError("Classic source links must be absolute HTTP or HTTPS URLs");
  }
  if (parts->has_credentials) throw ClassicCatalogError("Classic source links cannot include credentials");
  return address;
}

// --- YAML 1.1 falsy scalars (only for the empty-document rule) ---------------------------

bool is_false_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// A plain scalar that a YAML 1.1 reader takes as the number zero ("0", "-0", "0.0", "00",
// "0x0", "0b0", "0:00", ".0e+3", ...).
bool is_zero_number(const std::string& s) {
  static const std::regex kInt(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  static const std::regex kFloat(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*");
  if (!std::regex_match(s, kInt) && !std::regex_match(s, kFloat)) return false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.starts_with("0x") || digits.starts_with("0b")) digits.remove_prefix(2);
  digits = digits.substr(0, digits.find_first_of("eE"));
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0' || c == '_' || c == '.' || c == ':'; });
}

// An empty document, or one holding only a null, false, zero, empty text or an empty list,
// counts as an empty mapping.
bool counts_as_empty(const Node* root) {
  if (root == nullptr || root->is_null()) return true;
  if (root->is_sequence()) return root->items.empty();
  if (root->is_scalar()) {
    if (!root->plain) return root->text.empty();
    return root->text.empty() || is_false_word(root->text) || is_zero_number(root->text);
  }
  return false;
}

// --- Reading files -----------------------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string read_error(const std::string& path, int error) {
  return "Catalog file cannot be read: " + path + ": " + std::generic_category().message(error);
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) absolute = fs::weakly_canonical(absolute, ec);
  if (ec) throw ClassicCatalogError("Catalog path cannot be resolved: " + path.string() + ": " + ec.message());
  return absolute;
}

class Loader {
 public:
  explicit Loader(const ClassicCatalogLimits& limits) : limits_(limits) {}

  ClassicCategory load_file(const fs::path& path, std::string id, std::optional<std::string> title_override,
                            std::optional<ClassicSourceLink> link_override, const std::vector<std::string>& titles,
                            std::size_t depth) {
    const std::string path_text = path.string();
    if (std::find(chain_.begin(), chain_.end(), path_text) != chain_.end()) {
      std::vector<std::string> cycle = chain_;
      cycle.push_back(path_text);
      throw ClassicCatalogError("Catalog include cycle: " + joined(cycle, " -> "));
    }
    check_depth(depth, path_text);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) throw ClassicCatalogError("Catalog file not found: " + path_text);
    if (ec) throw ClassicCatalogError(read_error(path_text, ec.value()));
    if (status.type() != fs::file_type::regular) {
      throw ClassicCatalogError("Catalog file is not a regular file: " + path_text);
    }

    const Node* root = document(path_text).root();
    const Node* top = nullptr;
    if (root != nullptr && root->is_mapping()) {
      top = root;
    } else if (!counts_as_empty(root)) {
      throw ClassicCatalogError("Catalog file must contain a mapping: " + path_text);
    }

    ClassicCategory category;
    category.id = std::move(id);
    if (title_override) {
      category.title = std::move(*title_override);
    } else if (auto own = top ? text_value(*top, "title", path_text) : std::nullopt) {
      category.title = std::move(*own);
    } else {
      category.title = path.stem().string();
    }
    category.source_link = link_override ? std::move(link_override) : top ? source_link(*top, path_text) : std::nullopt;

    std::vector<std::string> path_titles = titles;
    path_titles.push_back(category.title);
    chain_.push_back(path_text);
    category.items = parse_items(path, top ? lookup(*top, "items", path_text) : nullptr, category.id, path_titles, depth);
    chain_.pop_back();
    return category;
  }

 private:
  void check_depth(std::size_t depth, const std::string& path) const {
    if (depth > limits_.max_depth) {
      throw ClassicCatalogError("Catalog categories nest deeper than " + std::to_string(limits_.max_depth) +
                                " levels: " + path);
    }
  }

  // Each file is read and parsed once, however often it is included.
  const catalog_yaml::Document& document(const std::string& path) {
    if (const auto cached = documents_.find(path); cached != documents_.end()) return cached->second;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw ClassicCatalogError(read_error(path, errno));
    std::string content(limits_.max_file_bytes + 1, '\0');
    const std::size_t size = std::fread(content.data(), 1, content.size(), file.get());
    if (std::ferror(file.get())) throw ClassicCatalogError(read_error(path, errno));
    if (size > limits_.max_file_bytes) {
      throw ClassicCatalogError("Catalog file is larger than " + std::to_string(limits_.max_file_bytes) +
                                " bytes: " + path);
    }
    content.resize(size);
    total_bytes_ += size;
    if (total_bytes_ > limits_.max_total_bytes) {
      throw ClassicCatalogError("Catalog files hold more than " + std::to_string(limits_.max_total_bytes) +
                                " bytes in all: " + path);
    }
    try {
      return documents_.emplace(path, catalog_yaml::Document::parse(content)).first->second;
    } catch (const catalog_yaml::YamlError& e) {
      throw ClassicCatalogError(std::string("Catalog file ") + e.what() + ": " + path);
    }
  }

  static const Node* lookup(const Node& mapping, std::string_view key, const std::string& path) {
    try {
      return catalog_yaml::find(mapping, key);
    } catch (const catalog_yaml::YamlError& e) {
      throw ClassicCatalogError(std::string("Catalog file ") + e.what() + ": " + path);
    }
  }

  // A scalar's trimmed text; absent for a missing key, a null or a text empty after trimming.
  static std::optional<std::string> text_value(const Node& mapping, std::string_view key, const std::string& path) {
    const Node* value = lookup(mapping, key, path);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_scalar()) throw ClassicCatalogError(std::string(key) + " in " + path + " must be a text value");
    std::string text = trimmed(value->text);
    if (text.empty()) return std::nullopt;
    return text;
  }

  static std::optional<ClassicSourceLink> source_link(const Node& mapping, const std::string& path) {
    const Node* link = lookup(mapping, "source_link", path);
    const bool link_given = link != nullptr && !link->is_null();
    const bool has_source_url = lookup(mapping, "source_url", path) != nullptr;
    if (!link_given && !has_source_url) return std::nullopt;
    ClassicSourceLink result;
    if (link_given && link->is_scalar()) {
      result.url = link->text;
      result.text = text_value(mapping, "source_text", path).value_or(std::string(kDefaultLinkText));
    } else if (link_given && link->is_mapping()) {
      auto url = text_value(*link, "url", path);
      if (!url) throw ClassicCatalogError("source_link in " + path + " requires url");
      result.url = std::move(*url);
      auto link_text = text_value(*link, "text", path);
      if (!link_text) link_text = text_value(mapping, "source_text", path);
      result.text = link_text.value_or(std::string(kDefaultLinkText));
    } else if (!link_given) {
      auto url = text_value(mapping, "source_url", path);
      if (!url) throw ClassicCatalogError("source_url in " + path + " requires a URL");
      result.url = std::move(*url);
      result.text = text_value(mapping, "source_text", path).value_or(std::string(kDefaultLinkText));
    } else {
      throw ClassicCatalogError("source_link in " + path + " must be a mapping, string URL, or omitted");
    }
    result.url = checked_link_url(result.url);
    return result;
  }

  static std::vector<std::string> tags(const Node& entry, const std::string& path) {
    const Node* value = lookup(entry, "tags", path);
    std::vector<std::string> result;
    if (value == nullptr || value->is_null()) return result;
    if (!value->is_sequence()) throw ClassicCatalogError("tags must be a list");
    for (const Node* element : value->items) {
      if (element->is_null()) continue;
      if (!element->is_scalar()) throw ClassicCatalogError("tags in " + path + " must hold only text values");
      std::string tag = trimmed(element->text);
      if (!tag.empty()) result.push_back(std::move(tag));
    }
    return result;
  }

  std::vector<ClassicCatalogNode> parse_items(const fs::path& file, const Node* items, const std::string& parent_id,
                                              const std::vector<std::string>& titles, std::size_t depth) {
    const std::string path = file.string();
    const fs::path dir = file.parent_path();
    std::vector<ClassicCatalogNode> nodes;
    if (items == nullptr || items->is_null()) return nodes;
    if (!items->is_sequence()) throw ClassicCatalogError("Catalog items must be a list in " + path);
    for (std::size_t index = 0; index < items->items.size(); ++index) {
      if (++entries_ > limits_.max_entries) {
        throw ClassicCatalogError("Catalog holds more than " + std::to_string(limits_.max_entries) +
                                  " entries: " + path);
      }
      const std::string number = std::to_string(index + 1);
      const std::string id = parent_id + "/" + std::to_string(index);
      const Node& entry = *items->items[index];
      if (!entry.is_mapping()) throw ClassicCatalogError("Catalog item " + number + " in " + path + " must be a mapping");

      if (const auto include = text_value(entry, "include", path)) {
        const fs::path target = resolved(dir / fs::path(*include));
        auto title = text_value(entry, "title", path);
        auto link = source_link(entry, path);
        nodes.push_back({load_file(target, id, std::move(title), std::move(link), titles, depth + 1)});
        continue;
      }

      if (const Node* children = lookup(entry, "items", path); children != nullptr && !children->is_null()) {
        ClassicCategory category;
        category.id = id;
        auto title = text_value(entry, "title", path);
        if (!title) throw ClassicCatalogError("Category item " + number + " in " + path + " requires title");
        category.title = std::move(*title);
        check_depth(depth + 1, path);
        std::vector<std::string> path_titles = titles;
        path_titles.push_back(category.title);
        category.items = parse_items(file, children, id, path_titles, depth + 1);
        category.source_link = source_link(entry, path);
        nodes.push_back({std::move(category)});
        continue;
      }

      auto gpx_url = text_value(entry, "gpx_url", path);
      auto gpx_file = text_value(entry, "gpx_file", path);
      if (gpx_url.has_value() == gpx_file.has_value()) {
        throw ClassicCatalogError("Catalog item " + number + " in " + path +
                                  " requires exactly one of gpx_url or gpx_file");
      }
      ClassicRide ride;
      ride.id = id;
      auto title = text_value(entry, "title", path);
      if (!title) title = text_value(entry, "name", path);
      if (!title) throw ClassicCatalogError("Ride item " + number + " in " + path + " requires title");
      ride.title = std::move(*title);
      ride.source_id = gpx_url ? source_id_for_gpx_url(*gpx_url) : source_id_for_gpx_file(*gpx_file);
      ride.tags = tags(entry, path);
      if (gpx_url) {
        ride.gpx_url = checked_classic_gpx_url(*gpx_url);
      } else {
        std::string normalized = *gpx_file;
        std::replace(normalized.begin(), normalized.end(), '\\', '/');
        ride.gpx_file = std::move(normalized);
        ride.gpx_file_path = resolved(dir / fs::path(*gpx_file)).string();
      }
      ride.source_link = source_link(entry, path);
      ride.description = text_value(entry, "description", path);
      std::vector<std::string> path_titles = titles;
      path_titles.push_back(ride.title);
      ride.catalog_path = joined(path_titles, " / ");
      nodes.push_back({std::move(ride)});
    }
    return nodes;
  }

  const ClassicCatalogLimits limits_;
  std::vector<std::string> chain_;  // the files being loaded, outermost first
  std::map<std::string, catalog_yaml::Document> documents_;
  std::size_t total_bytes_ = 0;
  std::size_t entries_ = 0;
};

void collect_rides(const ClassicCategory& category, std::vector<ClassicRide>& rides) {
  for (const ClassicCatalogNode& node : category.items) {
    if (const auto* ride = node.ride()) {
      rides.push_back(*ride);
    } else if (const auto* sub = node.category()) {
      collect_rides(*sub, rides);
    }
  }
}

std::string digest_prefix(std::string_view data) { return crypto::sha256_hex(data).substr(0, 32); }

}  // namespace

ClassicCategory load_classic_catalog(const std::filesystem::path& catalog_path, const ClassicCatalogLimits& limits) {
  Loader loader(limits);
  return loader.load_file(resolved(catalog_path), "root", std::nullopt, std::nullopt, {}, 1);
}

std::vector<ClassicRide> walk_classic_rides(const ClassicCategory& root) {
  std::vector<ClassicRide> rides;
  collect_rides(root, rides);
  return rides;
}

std::string checked_classic_gpx_url(std::string_view address) {
  std::string url = trimmed(address);
  const auto parts = split_url(url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) {
    throw ClassicCatalogError("Classic GPX URLs must be absolute HTTPS URLs");
  }
  if (parts->has_credentials) throw ClassicCatalogError("Classic GPX URLs cannot include credentials");
  return url;
}

std::string source_id_for_gpx_url(std::string_view address) {
  return std::string(kGpxUrlPrefix) + crypto::sha256_hex(checked_classic_gpx_url(address));
}

std::string source_id_for_gpx_file(std::string_view gpx_file) {
  std::string normalized = trimmed(gpx_file);
  if (normalized.empty()) throw ClassicCatalogError("Classic GPX file paths cannot be empty");
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  return std::string(kGpxFilePrefix) + crypto::sha256_hex(normalized);
}

std::string normalize_classic_title(std::string_view title) {
  const std::string folded = unicode::fold_case(title);
  std::string out;
  bool space_pending = false;
  for (std::size_t i = 0; i < folded.size();) {
    std::uint32_t code = 0;
    std::size_t n = text::sequence_length(folded, i, &code);
    if (n == 0) n = 1;  // not reached: ICU hands back well-formed UTF-8
    if (text::is_white_space(code)) {
      space_pending = !out.empty();
    } else {
      if (space_pending) out += ' ';
      space_pending = false;
      out.append(folded, i, n);
    }
    i += n;
  }
  return out;
}

std::string classic_page_id(std::span<const std::string> title_path) {
  std::string key;
  for (std::size_t i = 0; i < title_path.size(); ++i) {
    if (i > 0) key += kUnitSeparator;
    key += normalize_classic_title(title_path[i]);
  }
  return "page:" + digest_prefix(key);
}

std::string classic_ride_node_id(std::string_view parent_id, std::string_view source_id) {
  std::string key(parent_id);
  key += kUnitSeparator;
  key += source_id;
  return "ride:" + digest_prefix(key);
}

Json to_json(const ClassicSourceLink& link) {
  Json out = Json::object();
  out["text"] = link.text;
  out["url"] = link.url;
  return out;
}

Json to_json(const ClassicCategory& category) {
  Json out = Json::object();
  out["type"] = "category";
  out["id"] = category.id;
  out["title"] = category.title;
  Json items = Json::array();
  for (const ClassicCatalogNode& node : category.items) {
    items.push_back(node.ride() ? to_json(*node.ride()) : to_json(*node.category()));
  }
  out["items"] = std::move(items);
  if (category.source_link) out["source_link"] = to_json(*category.source_link);
  return out;
}

Json to_json(const ClassicRide& ride) {
  Json out = Json::object();
  out["type"] = "ride";
  out["id"] = ride.id;
  out["title"] = ride.title;
  out["source_id"] = ride.source_id;
  out["catalog_path"] = ride.catalog_path;
  out["tags"] = ride.tags;
  if (ride.gpx_url) {
    out["gpx_url"] = *ride.gpx_url;
  } else {
    out["gpx_file"] = ride.gpx_file.value_or("");
    out["gpx_file_path"] = ride.gpx_file_path.value_or("");
  }
  if (ride.source_link) out["source_link"] = to_json(*ride.source_link);
  if (ride.description) out["description"] = *ride.description;
  return out;
}

}  // namespace korvane
