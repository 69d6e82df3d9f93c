// Search over the published classic catalogue from memory. The published table changes
// only when a catalogue is published, so the text every search scans (titles,
// descriptions, tags) and the ride order keys are read once per publication and searched
// here, not rescanned by the database for each request: a search over 10 000 rides costs
// a fraction of a millisecond instead of two table scans.
//
// Answers are those of `search_classic_catalog` (same matches, order, total and limit):
// the query is matched as the database's LIKE matches it ("%" and "_" act as wildcards,
// "_" stands for one character, only ASCII letters fold), titles order as the database
// orders lower-cased text, missing distances and climbs last, ties by node id. The ride
// payloads of the answer are read from the database, so they are always current.
//
// Freshness: each search first reads the publication's stamp (the highest row number of
// the published table, which every publication raises) and reloads when it moved, also
// after a publication by another process. The distance and climb used for ordering are
// those of the routes when the publication was loaded; imports rewrite routes and then
// publish, so they are current again once an import has ended.
//
// Used from one thread at a time (the server's loop); a reload replaces the whole corpus.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "routes/classic_browse.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {

// Whether `text` matches `pattern` as SQLite's LIKE (no ESCAPE) matches it.
bool sql_like(std::string_view text, std::string_view pattern);

class ClassicSearchIndex {
 public:
  ClassicSearchIndex();
  ~ClassicSearchIndex();
  ClassicSearchIndex(const ClassicSearchIndex&) = delete;
  ClassicSearchIndex& operator=(const ClassicSearchIndex&) = delete;

  Json search(db::Session& db, const std::string& page_id, std::string_view query, std::string_view sort_key,
              std::int64_t limit = CLASSIC_SEARCH_LIMIT);

 private:
  struct Corpus;
  std::shared_ptr<const Corpus> corpus_;
};

}  // namespace korvane
