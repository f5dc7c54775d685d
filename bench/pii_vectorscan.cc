// The reference for the PII scanner on logs: the six patterns of the PII
// catalogue, taken as they are, compiled into one Vectorscan database
// (HS_FLAG_UTF8 on each, block mode, no start of match) and run over the
// bytes of a file.
//
// The database is not the scanner's equal: without HS_FLAG_UCP its classes
// are ASCII ones (\d, \s, \b), and it reports every end of every match
// rather than the successive leftmost-first matches; its count says how much
// reporting it did, not how much PII there is. It stands for what a pattern
// scan costs on the same bytes.
//
// Usage: pii_vectorscan FILE ROUNDS
// Prints one JSON object: {"bytes", "matches", "ns": [thread CPU time of
// each round's hs_scan, in nanoseconds]}. Compiling the database and reading
// the file are not timed.

#include <hs/hs.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pii/pii_catalogue.h"

namespace {

long long thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int on_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void* context) {
  ++*static_cast<unsigned long long*>(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ROUNDS\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const int rounds = std::atoi(argv[2]);

  std::vector<std::string> patterns;
  std::vector<const char*> expressions;
  std::vector<unsigned int> flags;
  std::vector<unsigned int> ids;
  for (const veltar::pii::PiiEntry& entry : veltar::pii::kPiiCatalogue) {
    patterns.emplace_back(entry.pattern);
  }
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    expressions.push_back(patterns[i].c_str());
    flags.push_back(HS_FLAG_UTF8);
    ids.push_back(static_cast<unsigned int>(i));
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned int>(expressions.size()), HS_MODE_BLOCK, nullptr,
                       &database, &error) != HS_SUCCESS) {
    std::fprintf(stderr, "pii_vectorscan: pattern %d: %s\n", error->expression, error->message);
    hs_free_compile_error(error);
    return 1;
  }
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) return 1;

  unsigned long long matches = 0;
  std::string times;
  for (int round = 0; round < rounds; ++round) {
    matches = 0;
    const long long start = thread_ns();
    hs_scan(database, text.data(), static_cast<unsigned int>(text.size()), 0, scratch, on_match,
            &matches);
    const long long spent = thread_ns() - start;
    times += (round == 0 ? "" : ", ") + std::to_string(spent);
  }
  std::printf("{\"bytes\": %zu, \"matches\": %llu, \"ns\": [%s]}\n", text.size(), matches,
              times.c_str());
  hs_free_scratch(scratch);
  hs_free_database(database);
  return 0;
}
