#include "rides/strava_upload.hpp"

#include "common/iso_time.hpp"
#include "common/json_members.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/log.hpp"
#include "common/off_loop.hpp"
#include "common/unicode.hpp"
#include "db/records.hpp"
#include "rides/tcx_export.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unicode/uchar.h>

#include <optional>

namespace korvane {
namespace {

namespace asio = boost::asio;

const log::Logger kLog("cloud.services.strava_upload");

constexpr std::string_view kNotConnected = "Strava is not connected for this user";
constexpr std::string_view kStatusReady = "Your activity is ready.";
constexpr std::string_view kStatusProcessing = "processing";
constexpr std::string_view kStatusWaiting = "Waiting for your file to be received.";
constexpr double kPollTimeoutS =
    StravaUploader::kMaxPolls * std::chrono::duration<double>(StravaUploader::kPollInterval).count();

// Whether a member of Strava's status answer counts as given: null, false, 0, "" and empty
// containers do not.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return value.get<double>() != 0.0;
  }
}

// A member as text: a text as it is, an integer exactly (Strava ids exceed 2^53), anything
// else in its JSON form.
std::string member_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_text::http(value);
}

bool prints(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char prefix, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

constexpr std::size_t kStravaMessageLimit = 200;  // characters of Strava's words kept
constexpr std::string_view kMayExist = "; the activity may already exist on Strava";

// `text` on one line: runs of white space become one blank, other characters that do not
// print are dropped, and it is cut to kStravaMessageLimit characters ("…" marks a cut).
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  bool blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, &pos);
    if (unicode::is_white_space(c)) {
      blank = !out.empty();
      continue;
    }
    if (!prints(c)) continue;
    if (kept + (blank ? 1 : 0) >= kStravaMessageLimit) {
      out += "\u2026";
      return out;
    }
    if (blank) {
      out += ' ';
      ++kept;
      blank = false;
    }
    unicode::append_utf8(out, c);
    ++kept;
  }
  return out;
}

// Strava's own words in an error answer: the `message` member of a JSON body, else a body
// that is plain text (not a markup page); empty when there are none.
std::string strava_message(const http::HttpStatusError& error) {
  if (const auto body = json_read::try_parse(error.body())) {
    const Json message = json_member::value_or_null(*body, "message");
    return message.is_string() ? one_line(message.get_ref<const std::string&>()) : std::string();
  }
  const std::string_view body = text::strip(error.body());
  if (body.empty() || body.front() == '<') return {};
  return one_line(body);
}

// Why a request got no answer, without the method and address in front.
std::string unreachable_reason(const http::HttpClientError& error) {
  if (error.timed_out()) return "no answer in time";
  const std::string_view what = error.what();
  const auto colon = what.find(": ");
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

// The activity name: the route's name, else the ride's, else "Ride", behind the prefix.
std::string activity_name(const db::Ride& ride, const std::optional<db::Route>& route) {
  std::string name(StravaUploader::kActivityNamePrefix);
  if (route && !route->name.empty()) return name + route->name;
  if (!ride.name.empty()) return name + ride.name;
  return name + "Ride";
}

}  // namespace

// Marks a ride's upload as running for as long as it lives.
class StravaUploader::InFlight {
 public:
  InFlight(std::set<std::string, std::less<>>& rides, std::string ride_id) : rides_(rides), ride_id_(ride_id) {
    if (!rides_.insert(std::move(ride_id)).second) throw UploadInProgressError();
  }
  ~InFlight() { rides_.erase(ride_id_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::set<std::string, std::less<>>& rides_;
  std::string ride_id_;
};

Json UploadResult::to_json() const {
  Json out = Json::object();
  out["strava_activity_id"] = strava_activity_id;
  out["strava_url"] = strava_url;
  return out;
}

std::string quote_status(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, &pos);
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (prints(c)) {
      unicode::append_utf8(out, c);  // a malformed sequence reads as U+FFFD
    } else if (c <= 0xFF) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
  }
  out += quote;
  return out;
}

std::string upload_failure_text(const http::HttpClientError& error, UploadStage stage) {
  std::string text;
  if (const auto* answered = dynamic_cast<const http::HttpStatusError*>(&error)) {
    text = "Strava answered " + std::to_string(answered->status());
    if (stage == UploadStage::Renewal) text += " when renewing access";
    if (stage == UploadStage::Processing) text += " while processing the upload";
    if (const std::string message = strava_message(*answered); !message.empty()) text += ": " + message;
  } else {
    text = "Strava could not be reached";
    if (stage == UploadStage::Processing) text += " while processing the upload";
    text += ": " + unreachable_reason(error);
  }
  // Once the upload was sent, Strava may hold it although this request failed: a timed-out
  // creation may have arrived, and a failed poll comes after the creation succeeded.
  const bool sent = stage == UploadStage::Processing ||
                    (stage == UploadStage::Creation && error.timed_out() &&
                     dynamic_cast<const http::HttpStatusError*>(&error) == nullptr);
  if (sent) text += kMayExist;
  return text;
}

StravaUploader::StravaUploader(const StravaService& strava, const RideStore& rides, StravaUploadSettings settings,
                               asio::thread_pool& log_readers)
    : strava_(strava), rides_(rides), settings_(std::move(settings)), log_readers_(log_readers) {}

asio::awaitable<UploadResult> StravaUploader::upload_ride(db::Database& database, std::string ride_id,
                                                          std::string user_id) {
  // 1. The ride and its route. Nothing is awaited between this check and taking the guard,
  // so two requests for one ride cannot both pass.
  db::Ride ride;
  std::optional<db::Route> route;
  {
    auto db = database.session();
    auto found = db::select_one<db::Ride>(db, "WHERE id = ? AND user_id = ?", ride_id, user_id);
    if (!found) throw UploadError("Ride not found");
    ride = std::move(*found);
    if (ride.strava_activity_id && !ride.strava_activity_id->empty()) {
      throw UploadError("Already uploaded: strava_activity_id=" + *ride.strava_activity_id);
    }
    route = db::find<db::Route>(db, ride.route_id);
  }
  const InFlight guard(in_flight_, ride_id);

  // 2-4. Name, samples, document.
  const std::string name = activity_name(ride, route);
  // The log is read in passes on a worker thread: a long ride never stalls the loop, and
  // only the document is held.
  struct Built {
    std::string document;
    std::size_t samples = 0;
  };
  const TcxRide tcx_ride{ride.started_at, ride.duration_s, ride.distance_m};
  Built built = co_await run_off_loop(log_readers_, [this, &ride_id, &tcx_ride] {
    Built out;
    try {
      out.document = build_tcx(tcx_ride, log_samples(rides_, ride_id), iso_time::now(), kMaxTcxBytes, &out.samples);
    } catch (const TcxTooLargeError&) {
      throw UploadError("Ride is too large to upload to Strava");
    }
    return out;
  });
  if (built.samples == 0) throw UploadError("No recorded samples found for this ride \u2014 cannot upload");
  std::string document = std::move(built.document);
  kLog.info("Built TCX for ride %s: %d bytes, %d samples", ride_id, document.size(), built.samples);

  // 5. A valid access token; a refresh commits in this unit of work.
  std::string access_token;
  {
    auto db = database.session();
    std::optional<db::StravaToken> token;
    try {
      token = co_await strava_.get_valid_token(db, user_id);
    } catch (const StravaError& error) {
      if (error.what() != kNotConnected) throw;
    } catch (const http::HttpClientError& error) {
      throw failed(ride_id, error, UploadStage::Renewal);
    }
    if (!token) throw UploadError(std::string(kNotConnected));
    access_token = token->access_token;
  }

  // 6-7. Create the upload and wait for its activity.
  std::string description = std::string(kDescription) + " " + settings_.product_url;
  std::string upload_id;
  try {
    upload_id =
        co_await strava_.upload_activity(access_token, std::move(document), name, std::move(description), ride_id);
  } catch (const http::HttpClientError& error) {
    throw failed(ride_id, error, UploadStage::Creation);
  }
  kLog.info("Strava upload created \u2014 upload_id=%s", upload_id);
  std::string activity_id;
  try {
    activity_id = co_await poll_upload(access_token, upload_id);
  } catch (const http::HttpClientError& error) {
    throw failed(ride_id, error, UploadStage::Processing);
  }
  kLog.info("Strava upload complete \u2014 activity_id=%s", activity_id);

  // 8. Record the activity on the ride, unless the ride was deleted meanwhile.
  {
    auto db = database.session();
    co_await db.begin_write();
    if (auto current = db::select_one<db::Ride>(db, "WHERE id = ? AND user_id = ?", ride_id, user_id)) {
      current->strava_activity_id = activity_id;
      current->uploaded_at = iso_time::now();
      db::update_record(db, *current, {"strava_activity_id", "uploaded_at"});
    }
    db.commit();
  }
  co_return UploadResult{activity_id, settings_.web_base + "/activities/" + activity_id};
}

UploadFailedError StravaUploader::failed(const std::string& ride_id, const http::HttpClientError& error,
                                         UploadStage stage) {
  std::string text = upload_failure_text(error, stage);
  // Answered 502 like a refusal, so the HTTP layer does not log it: said here, with the
  // full error (method and address included) for the operator.
  kLog.warning("Strava upload of ride %s failed: %s (%s)", ride_id, text, error.what());
  return UploadFailedError(std::move(text));
}

asio::awaitable<std::string> StravaUploader::poll_upload(std::string access_token, std::string upload_id) const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const double interval_s = std::chrono::duration<double>(poll_interval_).count();
  for (int poll = 1; poll <= kMaxPolls; ++poll) {
    timer.expires_after(poll_interval_);
    co_await timer.async_wait(asio::use_awaitable);
    const double elapsed_s = poll * interval_s;
    const Json answer = co_await strava_.get_upload_status(access_token, upload_id);

    const Json error = json_member::value_or_null(answer, "error");
    if (truthy(error)) throw UploadError("Strava upload error: " + member_text(error));

    const Json status_value = json_member::value_or_null(answer, "status");
    if (status_value.is_string() && status_value.get_ref<const std::string&>() == kStatusReady) {
      const Json activity_id = json_member::value_or_null(answer, "activity_id");
      if (!truthy(activity_id)) throw UploadError("Upload succeeded but no activity_id returned");
      co_return member_text(activity_id);
    }
    const std::string status = status_value.is_null() ? std::string() : member_text(status_value);
    if (!status_value.is_string() || (status != kStatusProcessing && status != kStatusWaiting)) {
      throw UploadError("Unexpected Strava upload status: " +
                        (status_value.is_string() || status_value.is_null() ? quote_status(status) : status));
    }
    kLog.debug("Strava upload status: %s (elapsed %.0fs)", status, elapsed_s);
  }
  throw UploadError(log::format("Timed out waiting for Strava upload after %.1fs", {kPollTimeoutS}));
}

}  // namespace korvane
