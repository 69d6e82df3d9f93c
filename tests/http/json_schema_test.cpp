/*
 * Tests that json_schema turns request fields and schemas into JSON Schema objects, and checks
 * each result against expected JSON text parsed with json_read. A single Field maps to its
 * property schema, and a Schema maps to an object schema whose "required" list is drawn from its
 * fields. can_refuse_text reports whether a text field can reject a value. The free builders
 * (object, list, nullable, one_of_texts) produce the same shapes by hand.
 */
#include "http/json_schema.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvane::http {
namespace {

// A field's own description of what it accepts.
TEST(JsonSchema, FieldsDescribeWhatTheyAccept) {
  // One row per field: its label for the failure trace, the field as built, and the JSON text its
  // schema must equal.
  struct Case {
    const char* what;
    Field field;
    const char* expected;
  };
  // allow_null widens "type" into a two-element array and, with choices, adds null to the enum;
  // finite() appears only as a description, since JSON Schema has no keyword for it.
  const std::vector<Case> cases = {
      {"text", Field::string("name"), R"({"type":"string"})"},
      {"bounded text", Field::string("q").require().min_len(1).max_len(200),
       R"({"type":"string","minLength":1,"maxLength":200})"},
      {"text or null", Field::string("email").allow_null(), R"({"type":["string","null"]})"},
      {"choice with default", Field::string("sort").choices({"name-asc", "date-desc"}).or_default("name-asc"),
       R"({"type":"string","enum":["name-asc","date-desc"],"default":"name-asc"})"},
      {"pattern", Field::string("source_id").pattern("^[0-9]+$"), R"({"type":"string","pattern":"^[0-9]+$"})"},
      {"bounded integer", Field::integer("ftp").at_least(1).below(2000.5),
       R"({"type":"integer","minimum":1,"exclusiveMaximum":2000.5})"},
      {"finite number or null", Field::number("distance_m").allow_null().at_least(0.0).finite(),
       R"({"type":["number","null"],"minimum":0,"description":"A finite number."})"},
      {"number above and at most", Field::number("radius_km").above(0.0).at_most(50.0).or_default(2.0),
       R"({"type":"number","exclusiveMinimum":0,"maximum":50,"default":2})"},
      {"boolean default", Field::boolean("force_reload").or_default(false),
       R"({"type":"boolean","default":false})"},
      {"list of objects", Field::array("points", FieldType::Object).allow_null().max_len(100),
       R"({"type":["array","null"],"items":{"type":"object"},"maxItems":100})"},
      {"object or null", Field::object("device_context").allow_null(), R"({"type":["object","null"]})"},
      {"any value", Field::any("input"), R"({})"},
      {"nullable choice", Field::string("mode").allow_null().choices({"a", "b"}),
       R"({"type":["string","null"],"enum":["a","b",null]})"},
      // A required field's default is never used, so it is not described.
      {"required ignores default", Field::string("page_id").require().or_default("x"), R"({"type":"string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are parsed JSON values, so spacing and line breaks in the expected text play no
    // part.
    EXPECT_EQ(json_schema::of(c.field), json_read::parse(c.expected));
  }
}

TEST(JsonSchema, SchemaIsAnObjectOfItsFieldsWithTheRequiredOnesListed) {
  const Schema schema = {Field::string("installation_id").require(), Field::string("label").allow_null(),
                         Field::integer("count").require().at_least(0)};
  // "required" names only the fields marked require(), here installation_id and count in
  // declaration order; label is optional even though it allows null.
  EXPECT_EQ(json_schema::of(schema), json_read::parse(R"({"type":"object","properties":{
      "installation_id":{"type":"string"},
      "label":{"type":["string","null"]},
      "count":{"type":"integer","minimum":0}},
    "required":["installation_id","count"]})"));
  // With no required field, the "required" key is left out entirely rather than written as an
  // empty array.
  const Json without_required = json_schema::of(Schema{Field::string("label")});
  EXPECT_FALSE(without_required.contains("required"));
}

// Only a plain text field, with or without a default, is reported as unable to refuse;
// requirement, any other type, bounds, choices, a pattern or a refine callback all make it true.
TEST(JsonSchema, TellsWhichTextFieldsCanRefuseAValue) {
  struct Case {
    const char* what;
    Field field;
    bool refuses;
  };
  const std::vector<Case> cases = {
      {"plain text", Field::string("path"), false},
      {"text with a default", Field::string("units").or_default("metric"), false},
      {"required text", Field::string("state").require(), true},
      {"integer", Field::integer("page"), true},
      {"boolean", Field::boolean("force_reload").or_default(false), true},
      {"bounded text", Field::string("route_id").min_len(1), true},
      {"choice", Field::string("sort").choices({"a"}), true},
      {"pattern", Field::string("id").pattern("^[0-9]+$"), true},
      {"refined", Field::string("id").refine([](const Json&) { return std::optional<std::string>(); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_schema::can_refuse_text(c.field), c.refuses);
  }
}

TEST(JsonSchema, BuildersMakeObjectsListsAndNullables) {
  namespace js = json_schema;
  // The first map holds required properties and the second optional ones, so "required" lists id
  // and ftp but not title; nullable widens ftp's type and leaves it required.
  const Json user = js::object({{"id", js::text()}, {"ftp", js::nullable(js::integer())}}, {{"title", js::text()}});
  EXPECT_EQ(user, json_read::parse(R"({"type":"object","properties":{
      "id":{"type":"string"},"ftp":{"type":["integer","null"]},"title":{"type":"string"}},
    "required":["id","ftp"]})"));
  EXPECT_EQ(js::list(js::number()), json_read::parse(R"({"type":"array","items":{"type":"number"}})"));
  // A reference has no type to widen: null is offered beside it.
  const Json ref = Json{{"$ref", "#/components/schemas/Ride"}};
  EXPECT_EQ(js::nullable(ref),
            json_read::parse(R"({"anyOf":[{"$ref":"#/components/schemas/Ride"},{"type":"null"}]})"));
  // An empty schema already admits null, so nullable returns it unchanged.
  EXPECT_EQ(js::nullable(js::any()), js::any());
  EXPECT_EQ(js::one_of_texts({"ok"}), json_read::parse(R"({"type":"string","enum":["ok"]})"));
}

}  // namespace
}  // namespace korvane::http
