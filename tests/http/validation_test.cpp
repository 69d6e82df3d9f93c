/*
 * Checks validate_body, validate_query, validate_path, validate_form and optional_body against
 * Schemas built from Field rules. Each refusal is expected as an HttpError with status 422, whose
 * detail is a list of problems with type, loc, msg, input and sometimes ctx. problems_of catches
 * that error and returns the list, and body_request wraps a text as a POST body. Successful
 * results are compared as compact JSON text or read through the typed accessors. The tests also
 * pin coercion from text, defaults, the order of checks, how non-UTF-8 values are echoed, and that
 * the error object stays small.
 */
#include "http/validation.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// Runs the action and returns the 422 detail. Any other exception propagates; if nothing is
// thrown, a failure is recorded and null is returned.
Json problems_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 422);
    return e.detail();
  }
  ADD_FAILURE() << "no validation error";
  return nullptr;
}

Request body_request(std::string body) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Only source_id is required. Every other field is optional, and reads as null or its default when
// absent.
const Schema kSchema = {
    Field::string("source_id").require().min_len(1),
    Field::string("name").allow_null(),
    Field::integer("count").or_default(5).at_least(1).at_most(200),
    Field::number("radius_km").or_default(2.0),
    Field::boolean("force_reload").or_default(false),
    Field::string("mode").choices({"a", "b", "c"}).or_default("a"),
    Field::array("points", FieldType::Object).or_default(Json::array()),
};

TEST(Validation, CoercesAndFillsDefaultsInSchemaOrder) {
  // Keys out of order, a string count and a numeric boolean: the output follows the schema's
  // order, coerces count to 7 and 1 to true, and fills the rest with defaults or null.
  const auto out = validate_body(body_request(R"({"count": "7", "source_id": "x", "force_reload": 1})"), kSchema);
  EXPECT_EQ(json_text::http(out.json()),
            R"({"source_id":"x","name":null,"count":7,"radius_km":2.0,"force_reload":true,"mode":"a","points":[]})");
}

TEST(Validation, ReportsEveryProblemWithTypeLocMessageAndInput) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Each case lists every problem in schema order. An empty body gives one missing problem at loc
  // body with input null, and a non-object gives one problem for the whole body.
  const std::vector<Case> cases = {
      {R"({})", R"([{"type":"missing","loc":["body","source_id"],"msg":"Field required","input":{}}])"},
      {R"({"source_id": ""})",
       R"([{"type":"string_too_short","loc":["body","source_id"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}])"},
      {R"({"source_id": 5, "count": 1.5})",
       R"([{"type":"string_type","loc":["body","source_id"],"msg":"Input should be a valid string","input":5},)"
       R"({"type":"int_from_float","loc":["body","count"],"msg":"Input should be a valid integer, got a number with a fractional part","input":1.5}])"},
      {R"({"source_id": "x", "count": 0})",
       R"([{"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}}])"},
      {R"({"source_id": "x", "count": "abc"})",
       R"([{"type":"int_parsing","loc":["body","count"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}])"},
      {R"({"source_id": "x", "force_reload": "maybe"})",
       R"([{"type":"bool_parsing","loc":["body","force_reload"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}])"},
      {R"({"source_id": "x", "mode": "d"})",
       R"([{"type":"literal_error","loc":["body","mode"],"msg":"Input should be 'a', 'b' or 'c'","input":"d","ctx":{"expected":"'a', 'b' or 'c'"}}])"},
      {R"({"source_id": "x", "points": [{}, 3]})",
       R"([{"type":"dict_type","loc":["body","points",1],"msg":"Input should be a valid dictionary","input":3}])"},
      {R"({"source_id": null})", R"([{"type":"string_type","loc":["body","source_id"],"msg":"Input should be a valid string","input":null}])"},
      {R"([1])",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}])"},
      {"", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json_text::http(problems_of([&] { validate_body(body_request(c.body), kSchema); })), c.expected);
  }
}

TEST(Validation, ListsHaveAnItemLimit) {
  const Schema schema = {Field::array("ids", FieldType::Integer).max_len(2)};
  // Items are coerced one by one, so the string 2 becomes the integer 2 within the limit.
  EXPECT_EQ(json_text::http(validate_body(body_request(R"({"ids": [1, "2"]})"), schema).json()), R"({"ids":[1,2]})");
  // Past the limit the list is one problem; its items are not looked at.
  EXPECT_EQ(json_text::http(problems_of([&] { validate_body(body_request(R"({"ids": [1, "x", 3]})"), schema); })),
            R"([{"type":"too_long","loc":["body","ids"],"msg":"List should have at most 2 items after validation, )"
            R"(not 3","input":[1,"x",3],"ctx":{"field_type":"List","max_length":2,"actual_length":3}}])");
}

TEST(Validation, TypedAccessTellsAbsentFromNull) {
  // name is given as null and count is absent. given() tells them apart, though neither holds a
  // value.
  const auto out = validate_body(body_request(R"({"source_id": "x", "name": null, "radius_km": 3})"), kSchema);
  EXPECT_EQ(out.text("source_id"), "x");
  EXPECT_TRUE(out.given("name"));
  EXPECT_EQ(out.optional_text("name"), std::nullopt);
  EXPECT_FALSE(out.given("count"));
  EXPECT_EQ(out.integer("count"), 5);
  EXPECT_EQ(out.number("radius_km"), 3.0);  // an integer is a number
  EXPECT_FALSE(out.boolean("force_reload"));
  EXPECT_EQ(out.optional_number("radius_km"), 3.0);
  // Asking for the wrong type is a mistake of the caller, not of the client.
  EXPECT_THROW(out.text("count"), std::logic_error);
  EXPECT_THROW(out.integer("radius_km"), std::logic_error);
  // A field that is not in the schema also throws logic_error.
  EXPECT_THROW(out["not_in_schema"], std::logic_error);
}

TEST(Validation, OptionalBodyIsNoneOnlyWhenEmptyOrNull) {
  // Whitespace around the body and around null is allowed, and each of these gives an empty
  // optional.
  for (const std::string body : {"", "  \n", "null", " null "}) {
    EXPECT_FALSE(optional_body(body_request(body), kSchema).has_value()) << body;
  }
  const auto given = optional_body(body_request(R"({"source_id": "y"})"), kSchema);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->text("source_id"), "y");
  // An object body is validated in full, so {} lacks source_id. Broken JSON and a non-object are
  // refused as in validate_body.
  EXPECT_EQ(problems_of([] { (void)optional_body(body_request("{}"), kSchema); })[0]["type"], "missing");
  EXPECT_EQ(problems_of([] { (void)optional_body(body_request("[nul"), kSchema); })[0]["type"], "json_invalid");
  EXPECT_EQ(problems_of([] { (void)optional_body(body_request("7"), kSchema); })[0]["type"],
            "model_attributes_type");
}

TEST(Validation, InvalidJsonIsOneProblem) {
  // A parse failure ends validation, so no field problems follow it.
  const auto detail = problems_of([] { validate_body(body_request("{nope"), kSchema); });
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0]["type"], "json_invalid");
  EXPECT_EQ(detail[0]["msg"], "JSON decode error");
}

// A missing member repeats the whole body as its input: the answer holds it once per
// entry, but the error itself stays small to copy and to print.
TEST(Validation, LargeBodiesStayOutOfTheErrorMessage) {
  // About 200 KB of filler: 1 plus 99,999 copies of ,1. Each of the two missing problems echoes
  // this whole body as its input.
  std::string body = R"({"filler": [)";
  for (int i = 0; i < 100000; ++i) body += i == 0 ? "1" : ",1";
  body += "]}";
  const Schema schema = {Field::string("a").require(), Field::string("b").require()};
  try {
    validate_body(body_request(body), schema);
    ADD_FAILURE() << "no validation error";
  } catch (const HttpError& e) {
    // what() stays the short status line, not the detail.
    EXPECT_EQ(std::string(e.what()), "422 Unprocessable Entity");
    const HttpError copy = e;
    // A copy refers to the same detail object, compared by address.
    EXPECT_EQ(&copy.detail(), &e.detail()) << "copies share the detail";
    const auto answer = json_read::parse(e.body());
    ASSERT_EQ(answer["detail"].size(), 2u);
    EXPECT_EQ(answer["detail"][1]["loc"], Json::array({"body", "b"}));
    EXPECT_EQ(answer["detail"][1]["input"]["filler"].size(), 100000u);
    // The answer body holds the detail list under a detail key.
    EXPECT_EQ(answer["detail"], e.detail());
  }
  const HttpError plain(404, "Ride not found");
  EXPECT_EQ(std::string(plain.what()), "404 Ride not found");
  // A plain error's detail is a single string rather than a list of problems.
  EXPECT_EQ(plain.body(), R"({"detail":"Ride not found"})");
}

TEST(Validation, QueryBooleansAcceptTheUsualFormsInAnyCase) {
  const Schema schema = {Field::boolean("force_reload").or_default(false)};
  // Query text is compared without regard to case against the usual true and false forms. 2 is
  // neither, so it is refused at loc query.
  for (std::string yes : {"1", "true", "T", "yes", "Y", "on", "TRUE"}) {
    Request r;
    r.query = {{"force_reload", yes}};
    EXPECT_EQ(validate_query(r, schema)["force_reload"], true) << yes;
  }
  for (std::string no : {"0", "false", "f", "No", "n", "OFF"}) {
    Request r;
    r.query = {{"force_reload", no}};
    EXPECT_EQ(validate_query(r, schema)["force_reload"], false) << no;
  }
  Request bad;
  bad.query = {{"force_reload", "2"}};
  const auto detail = problems_of([&] { validate_query(bad, schema); });
  EXPECT_EQ(json_text::http(detail[0]["loc"]), R"(["query","force_reload"])");
}

// Query and path values are bytes as the client percent-encoded them: one that is not UTF-8
// is still refused with a 422 whose answer is JSON, echoing it with U+FFFD in place of the
// malformed bytes (found by fuzzing: the answer's writer threw instead).
TEST(Validation, ValuesThatAreNotUtf8AreEchoedWithReplacementCharacters) {
  // Both fields are read from query text, so the raw bytes reach the problem's input.
  const Schema schema = {Field::integer("limit").or_default(20), Field::string("mode").choices({"a", "b"}).or_default("a")};
  struct Case {
    std::string name;
    std::string raw;
    std::string echoed;
  };
  // Each case gives the field, the raw value and the text its problem should echo.
  for (const Case& c : {Case{"limit", "\xfb\xfb" "5", "\xef\xbf\xbd\xef\xbf\xbd" "5"},
                        Case{"mode", "a\xc3", "a\xef\xbf\xbd"}, Case{"limit", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}) {
    Request r;
    r.query = {{c.name, c.raw}};
    const auto detail = problems_of([&] { validate_query(r, schema); });
    ASSERT_TRUE(detail.is_array()) << c.name;
    EXPECT_EQ(detail[0]["input"], c.echoed) << c.name;
    EXPECT_EQ(detail[0]["loc"], Json::array({"query", c.name}));
  }
  Request r;
  r.path_params = {{"ride_id", "\xff"}};
  // Path parameters are echoed the same way.
  const auto detail = problems_of([&] { validate_path(r, {Field::integer("ride_id")}); });
  ASSERT_TRUE(detail.is_array());
  EXPECT_EQ(detail[0]["input"], "\xef\xbf\xbd");
}

TEST(Validation, QueryTakesTheLastValueAndPathParametersAreCoerced) {
  const Schema schema = {Field::integer("limit").or_default(20)};
  Request r;
  // A repeated query key keeps its last value, 9.
  r.query = {{"limit", "3"}, {"limit", "9"}};
  EXPECT_EQ(validate_query(r, schema)["limit"], 9);
  r.path_params = {{"ride_id", "12"}};
  EXPECT_EQ(validate_path(r, {Field::integer("ride_id")})["ride_id"], 12);
  r.path_params = {{"ride_id", "x"}};
  // A path problem is located under path.
  EXPECT_EQ(problems_of([&] { validate_path(r, {Field::integer("ride_id")}); })[0]["loc"], Json::array({"path", "ride_id"}));
}

// Finite numbers, patterns and a field's own check, on bodies and paths alike. The finite
// check comes after the bounds (NaN fails a bound first), a pattern after the length, a
// field's own check after everything else.
TEST(Validation, FiniteNumbersPatternsAndChecksOfTheFieldsOwn) {
  // Refuses strings longer than 2 characters. In the cases below it sees only values that passed
  // the type, length and pattern checks.
  const auto below_100 = [](const Json& value) -> std::optional<std::string> {
    if (value.get_ref<const std::string&>().size() > 2) return "Number is too large";
    return std::nullopt;
  };
  const Schema schema = {Field::number("distance_m").allow_null().at_least(0.0).finite(),
                         Field::string("id").max_len(4).pattern("^[0-9]+$").refine(below_100)};
  struct Case {
    std::string body;
    std::string expected;  // the problems, or the validated fields
  };
  // Infinity and NaN are read from the body and echoed as null. The string inf is refused as not
  // finite rather than as unparsable. An absent id reads as null.
  const std::vector<Case> cases = {
      {R"({"distance_m": 1.5, "id": "42"})", R"({"distance_m":1.5,"id":"42"})"},
      {R"({"distance_m": null})", R"({"distance_m":null,"id":null})"},
      {R"({"distance_m": Infinity})",
       R"([{"type":"finite_number","loc":["body","distance_m"],"msg":"Input should be a finite number","input":null}])"},
      {R"({"distance_m": "inf"})",
       R"([{"type":"finite_number","loc":["body","distance_m"],"msg":"Input should be a finite number","input":"inf"}])"},
      {R"({"distance_m": NaN})",
       R"([{"type":"greater_than_equal","loc":["body","distance_m"],"msg":"Input should be greater than or equal to 0","input":null,"ctx":{"ge":0}}])"},
      {R"({"id": "4x"})",
       R"([{"type":"string_pattern_mismatch","loc":["body","id"],"msg":"String should match pattern '^[0-9]+$'","input":"4x","ctx":{"pattern":"^[0-9]+$"}}])"},
      {R"({"id": "12345"})",
       R"([{"type":"string_too_long","loc":["body","id"],"msg":"String should have at most 4 characters","input":"12345","ctx":{"max_length":4}}])"},
      {R"({"id": "123"})",
       R"([{"type":"value_error","loc":["body","id"],"msg":"Value error, Number is too large","input":"123","ctx":{"error":"Number is too large"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // An expected text that starts with { is a success; otherwise it is a list of problems.
    if (c.expected.front() == '{') {
      EXPECT_EQ(json_text::http(validate_body(body_request(c.body), schema).json()), c.expected);
    } else {
      EXPECT_EQ(json_text::http(problems_of([&] { validate_body(body_request(c.body), schema); })), c.expected);
    }
  }

  Request r;
  r.path_params = {{"source_id", "x1"}, {"page", "2"}};
  // All path problems are reported together: the pattern miss on source_id and the absent kind,
  // while page 2 passes.
  const Schema path = {Field::string("source_id").pattern("^[0-9]+$"), Field::integer("page"), Field::string("kind")};
  EXPECT_EQ(json_text::http(problems_of([&] { validate_path(r, path); })),
            R"([{"type":"string_pattern_mismatch","loc":["path","source_id"],"msg":"String should match pattern '^[0-9]+$'",)"
            R"("input":"x1","ctx":{"pattern":"^[0-9]+$"}},{"type":"missing","loc":["path","kind"],"msg":"Field required",)"
            R"("input":null}])");
  r.path_params = {{"source_id", "17"}, {"page", "2"}, {"kind", "routes"}};
  // Path values take the schema's types, so page becomes the integer 2.
  EXPECT_EQ(json_text::http(validate_path(r, path).json()), R"({"source_id":"17","page":2,"kind":"routes"})");
  // The same answer for a rule only the domain can apply.
  EXPECT_EQ(json_text::http(pattern_mismatch(Json::array({"body", "id"}), "4x", "^[0-9]+$").detail()),
            R"([{"type":"string_pattern_mismatch","loc":["body","id"],"msg":"String should match pattern '^[0-9]+$'",)"
            R"("input":"4x","ctx":{"pattern":"^[0-9]+$"}}])");
}

TEST(Validation, FormBodiesAreReadStrictlyAndCheckedLikeQueries) {
  // Two required strings with a length limit and a choice, plus a defaulted integer.
  const Schema schema = {Field::string("state").require().max_len(8), Field::string("decision").require().choices({"connect", "cancel"}),
                         Field::integer("n").or_default(1)};
  const auto form = [](std::string body, std::string content_type = "application/x-www-form-urlencoded") {
    Request r = body_request(std::move(body));
    if (!content_type.empty()) r.headers = {{"Content-Type", std::move(content_type)}};
    return r;
  };
  // + decodes to a space, and the fields come out in schema order, not in form order.
  const auto out = validate_form(form("decision=connect&state=a+b&n=7"), schema);
  EXPECT_EQ(json_text::http(out.json()), R"({"state":"a b","decision":"connect","n":7})");
  EXPECT_TRUE(out.given("n"));
  // The content type is matched without regard to case, and parameters after a semicolon are
  // allowed.
  EXPECT_EQ(validate_form(form("state=s&decision=cancel", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"), schema)
                .text("decision"),
            "cancel");

  struct Case {
    Request request;
    std::string expected;
  };
  // A repeated field and a wrong or missing content type are each a single problem at loc body.
  // Field problems are gathered as for a query.
  const std::vector<Case> cases = {
      {form("state=s"), R"([{"type":"missing","loc":["body","decision"],"msg":"Field required","input":null}])"},
      {form("state=s&decision=maybe"),
       R"([{"type":"literal_error","loc":["body","decision"],"msg":"Input should be 'connect' or 'cancel'","input":"maybe","ctx":{"expected":"'connect' or 'cancel'"}}])"},
      {form("state=123456789&decision=cancel&n=x"),
       R"([{"type":"string_too_long","loc":["body","state"],"msg":"String should have at most 8 characters","input":"123456789","ctx":{"max_length":8}},)"
       R"({"type":"int_parsing","loc":["body","n"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}])"},
      {form("state=s&decision=cancel&state=t"),
       R"([{"type":"value_error","loc":["body"],"msg":"Invalid form body: the field \"state\" is given twice","input":null}])"},
      {form(R"({"state":"s","decision":"cancel"})", "application/json"),
       R"([{"type":"value_error","loc":["body"],"msg":"Expected an application/x-www-form-urlencoded body","input":null}])"},
      {form("state=s&decision=cancel", ""),
       R"([{"type":"value_error","loc":["body"],"msg":"Expected an application/x-www-form-urlencoded body","input":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.body);
    EXPECT_EQ(json_text::http(problems_of([&] { validate_form(c.request, schema); })), c.expected);
  }
  // The limits are the caller's.
  const auto tight = problems_of([&] { validate_form(form("state=s&decision=cancel"), schema, {.max_bytes = 8}); });
  EXPECT_EQ(tight[0]["msg"], "Invalid form body: the form is longer than 8 bytes");
}

}  // namespace
}  // namespace korvane::http
