#include "common/metrics.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace korvane::metrics {
namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string_view type_text(Type type) {
  switch (type) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

template <class Integer>
std::string integer_text(Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds) {
  if (bounds.size() > kMaxBounds) throw std::invalid_argument("histogram: too many bucket bounds");
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    if (!(bounds[i - 1] < bounds[i])) throw std::invalid_argument("histogram: bucket bounds must ascend");
  }
}

std::uint64_t Histogram::count() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) total += counts_[i];
  return total;
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_help(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // The shortest text that reads back as the same double, in the style of printf's %g
  // ("0.0001", "5e-05"), as Prometheus's own clients write bucket bounds.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return std::string(buffer, result.ptr);
}

void FamilyWriter::line(std::string_view suffix, Labels labels, std::string_view extra_label,
                        std::string_view extra_value, std::string_view value) {
  out_ += name_;
  out_ += suffix;
  if (labels.size() > 0 || !extra_label.empty()) {
    out_ += '{';
    bool first = true;
    const auto label = [&](std::string_view name, std::string_view text) {
      if (!first) out_ += ',';
      first = false;
      out_ += name;
      out_ += "=\"";
      out_ += escape_label_value(text);
      out_ += '"';
    };
    for (const auto& [name, text] : labels) label(name, text);
    if (!extra_label.empty()) label(extra_label, extra_value);
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void FamilyWriter::sample(Labels labels, std::uint64_t value) { line("", labels, {}, {}, integer_text(value)); }

void FamilyWriter::sample(Labels labels, std::int64_t value) { line("", labels, {}, {}, integer_text(value)); }

void FamilyWriter::sample(Labels labels, double value) { line("", labels, {}, {}, format_value(value)); }

void FamilyWriter::histogram(Labels labels, const Histogram& histogram) {
  const auto bounds = histogram.bounds();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    cumulative += histogram.bucket_count(i);
    line("_bucket", labels, "le", format_value(bounds[i]), integer_text(cumulative));
  }
  cumulative += histogram.bucket_count(bounds.size());
  line("_bucket", labels, "le", "+Inf", integer_text(cumulative));
  line("_sum", labels, {}, {}, format_value(histogram.sum()));
  line("_count", labels, {}, {}, integer_text(cumulative));
}

void Registry::add(std::string name, std::string help, Type type, Collect collect) {
  if (!valid_name(name)) throw std::invalid_argument("metric name is not valid: " + name);
  if (type == Type::Counter && !name.ends_with("_total")) {
    throw std::invalid_argument("a counter's name ends in _total: " + name);
  }
  for (const auto& family : families_) {
    if (family.name == name) throw std::invalid_argument("metric registered twice: " + name);
  }
  families_.push_back(Family{std::move(name), std::move(help), type, std::move(collect)});
}

std::string Registry::render() const {
  std::string out;
  for (const auto& family : families_) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    out += escape_help(family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += type_text(family.type);
    out += '\n';
    FamilyWriter writer(out, family.name);
    family.collect(writer);
  }
  return out;
}

}  // namespace korvane::metrics
