// The consent page and the sign-in's message pages: what they say for a link and a
// recovery, the address notice, the one form and its fields, and escaping of every name.
#include "auth/sign_in_pages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts every occurrence of part in text, overlapping ones included, because each search resumes
// one character past the last match. With an empty part, find matches at every position, so the
// count is text.size() + 1.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Baseline link page with no recovery, the same address on both sides and 150 seconds between
// request and render. Each test copies it and changes only the fields it checks.
ConsentPage link_page() {
  ConsentPage page;
  page.athlete_name = "Ada Lovelace";
  page.requested_at = UtcTime(std::chrono::seconds(1'714'572'300));  // 2024-05-01 14:05:00
  page.now = page.requested_at + std::chrono::seconds(150);
  page.requester_address = "10.0.0.1";
  // Equal requester and browser addresses are the case where no alert paragraph is expected.
  page.browser_address = "10.0.0.1";
  page.state = "eyJ.state-token_x";
  page.confirmation = "Abc-_123";
  return page;
}

TEST(ConsentPage, ALinkNamesTheAthleteWhenAndOneFormWithTwoButtons) {
  const std::string html = render_consent_page(link_page());
  EXPECT_THAT(html, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(html, HasSubstr("<strong class=\"athlete\">Ada Lovelace</strong>"));
  EXPECT_THAT(html, HasSubstr("Link this Strava athlete to the Korvane installation that asked."));
  EXPECT_THAT(html, Not(HasSubstr("existing Korvane account")));
  EXPECT_THAT(html, HasSubstr("The sign-in was requested 2 minutes ago (2024-05-01 14:05:00 UTC)."));
  EXPECT_THAT(html, HasSubstr("Continue only if you started this sign-in in the Korvane app on this computer just "
                              "now."));
  EXPECT_THAT(html, Not(HasSubstr("class=\"alert\""))) << "same address: no notice";

  // Exactly one form is allowed, so the Connect and Cancel buttons must both submit the same POST
  // with the same hidden fields.
  EXPECT_EQ(count(html, "<form"), 1u);
  EXPECT_THAT(html, HasSubstr("<form method=\"post\" action=\"/auth/strava/confirm\">"));
  EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"state\" value=\"eyJ.state-token_x\">"));
  EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"confirmation\" value=\"Abc-_123\">"));
  // Only the two hidden fields may exist, so the form carries nothing but state and confirmation
  // besides the pressed button's decision value.
  EXPECT_EQ(count(html, "<input"), 2u);
  EXPECT_THAT(html, HasSubstr("<button type=\"submit\" class=\"connect\" name=\"decision\" value=\"connect\">Connect"));
  EXPECT_THAT(html, HasSubstr("<button type=\"submit\" class=\"cancel\" name=\"decision\" value=\"cancel\">Cancel"));
  EXPECT_EQ(count(html, "<button"), 2u);
  EXPECT_THAT(html, Not(HasSubstr("<script"))) << "works without script";
  // The leading space keeps the regex on attribute names such as onclick= and off words that
  // merely contain "on".
  EXPECT_THAT(html, Not(::testing::ContainsRegex(" on[a-z]+=")));  // no event handler attributes
}

// The ride count drives singular and plural: 0 and 27 take "rides", only 1 takes "ride".
TEST(ConsentPage, ARecoveryNamesTheExistingAccountAndItsRides) {
  struct Case {
    std::int64_t rides;
    const char* text;
  };
  for (const auto& c : {Case{0, "(0 rides)"}, Case{1, "(1 ride)"}, Case{27, "(27 rides)"}}) {
    auto page = link_page();
    page.recovery = ConsentPage::Recovery{"Ada", c.rides};
    const std::string html = render_consent_page(page);
    EXPECT_THAT(html, HasSubstr("Sign the Korvane installation that asked into your existing Korvane account "
                                "<strong class=\"account\">Ada</strong> " +
                                std::string(c.text)));
    EXPECT_THAT(html, Not(HasSubstr("Link this Strava athlete")));
  }
}

// Also checks the relative-time boundaries: 20 seconds reads "less than a minute", 61 seconds
// reads "1 minute".
TEST(ConsentPage, ADifferentOrUnknownRequesterAddressIsSaidProminently) {
  auto page = link_page();
  page.browser_address = "203.0.113.9";
  std::string html = render_consent_page(page);
  EXPECT_THAT(html, HasSubstr("<p class=\"alert\">This sign-in was asked for from another network address (10.0.0.1) "
                              "than this browser's (203.0.113.9).</p>"));
  // requester_address is optional. Once it is reset, the page shows a separate "not known" alert
  // instead of the mismatch alert.
  page.requester_address.reset();
  html = render_consent_page(page);
  EXPECT_THAT(html, HasSubstr("<p class=\"alert\">The network address that asked for this sign-in is not known"));
  // The address stays unknown here, and only the time phrase is checked for each new now value.
  page.now = page.requested_at + std::chrono::seconds(20);
  EXPECT_THAT(render_consent_page(page), HasSubstr("requested less than a minute ago"));
  page.now = page.requested_at + std::chrono::seconds(61);
  EXPECT_THAT(render_consent_page(page), HasSubstr("requested 1 minute ago"));
}

// Every text field, the hidden values included, carries markup that would break out of its element
// or attribute if it were written unescaped.
TEST(ConsentPage, EveryNameIsEscaped) {
  auto page = link_page();
  page.athlete_name = "<script>alert('a')</script> & \"co\"";
  page.recovery = ConsentPage::Recovery{"</strong><img src=x onerror=alert(1)>", 2};
  page.requester_address = "<b>";
  page.browser_address = "\"><i>";
  page.state = "\"><script>";
  page.confirmation = "'><form>";
  const std::string html = render_consent_page(page);
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("<i>")));
  // The page's own form is the only one left, so the "<form" injected through confirmation must
  // have come out escaped.
  EXPECT_EQ(count(html, "<form"), 1u);
  // The escaping covers all five characters: < > & " ' become &lt; &gt; &amp; &quot; &#x27;. The
  // single quote must be escaped because attribute values can hold it.
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(&#x27;a&#x27;)&lt;/script&gt; &amp; &quot;co&quot;"));
  EXPECT_THAT(html, HasSubstr("&lt;/strong&gt;&lt;img src=x onerror=alert(1)&gt;"));
  // Hidden input values are escaped the same way, so a quote cannot close the value attribute.
  EXPECT_THAT(html, HasSubstr("value=\"&quot;&gt;&lt;script&gt;\""));
  EXPECT_THAT(html, HasSubstr("value=\"&#x27;&gt;&lt;form&gt;\""));
}

// The message page escapes both its heading and its paragraph, and has neither a form nor a
// script.
TEST(SignInMessagePage, HeadingAndParagraphEscaped) {
  const std::string html = render_sign_in_message_page("Sign-in <cancelled>", "Nothing & nobody.");
  EXPECT_THAT(html, HasSubstr("<h1>Sign-in &lt;cancelled&gt;</h1>"));
  EXPECT_THAT(html, HasSubstr("<p class=\"muted\">Nothing &amp; nobody.</p>"));
  EXPECT_THAT(html, Not(HasSubstr("<form")));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  // STRAVA_CONNECTED_PAGE is a fixed constant page. The callback test compares the response body
  // to it byte for byte.
  EXPECT_THAT(std::string(STRAVA_CONNECTED_PAGE), HasSubstr("<h1>Strava Connected</h1>"));
}

}  // namespace
}  // namespace korvane
