/*
 * Folds, splits and compares patient names, and ranks every known patient against a new one. All
 * text is walked one UTF-8 character at a time through ICU, and invalid byte sequences are kept
 * rather than dropped. The similarity score mixes a Jaro-Winkler score with a Levenshtein ratio,
 * both counted in code points. Both algorithms borrow the thread-local scratch buffers instead of
 * allocating on each call. find_candidates chains these helpers: it splits, folds and scores each
 * stored alias, keeps one entry per patient and sorts the result.
 */
#include "import/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "import/codepoints.h"

namespace praxalo::import {
namespace {

// One character of a UTF-8 text: its code point (negative for an invalid byte
// sequence) and its bytes.
struct Char {
  int32_t cp;
  std::string_view bytes;
};

template <class F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character, at least one byte even on an ill-formed sequence, so the
    // loop always ends.
    U8_NEXT(s, i, len, c);
    f(Char{c, text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start))});
  }
}

// The fold of one Latin-1 character; 0 when it stays as it is.
char fold_latin1(int32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c < 0xC0 || c > 0xFF) return 0;
  // Example: é (0xE9) maps to 0xC9 and folds to 'E'. The multiplication and division signs and ß
  // fall in no range and stay unchanged.
  int32_t u = c >= 0xE0 ? c - 0x20 : c;  // the lower-case block mirrors the upper one
  if (u >= 0xC0 && u <= 0xC5) return 'A';
  if (u == 0xC7) return 'C';
  if (u >= 0xC8 && u <= 0xCB) return 'E';
  if (u >= 0xCC && u <= 0xCF) return 'I';
  if (u == 0xD1) return 'N';
  if (u >= 0xD2 && u <= 0xD6) return 'O';
  if (u >= 0xD9 && u <= 0xDC) return 'U';
  return 0;
}

// Invalid sequences carry a negative code point and never count as white space.
bool white(int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

// Splits at white space, dropping empty pieces.
std::vector<std::string_view> tokens_of(std::string_view raw) {
  std::vector<std::string_view> tokens;
  // start is the byte offset where the open token began, or npos between tokens; pos is the byte
  // offset of the current character.
  size_t start = std::string_view::npos, pos = 0;
  for_each_char(raw, [&](const Char& ch) {
    if (white(ch.cp)) {
      if (start != std::string_view::npos) tokens.push_back(raw.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += ch.bytes.size();
  });
  if (start != std::string_view::npos) tokens.push_back(raw.substr(start));
  return tokens;
}

bool is_surname_token(std::string_view token) {
  bool alphabetic = false, lowercase = false;
  for_each_char(token, [&](const Char& ch) {
    // Invalid bytes count neither as a letter nor as lower case.
    if (ch.cp < 0) return;
    if (u_hasBinaryProperty(ch.cp, UCHAR_ALPHABETIC)) alphabetic = true;
    if (u_hasBinaryProperty(ch.cp, UCHAR_LOWERCASE)) lowercase = true;
  });
  // "O'BRIEN" holds a letter and no lower-case letter, so it counts as a surname token; "12" holds
  // no letter, so it does not.
  return alphabetic && !lowercase;
}

std::string join(const std::vector<std::string_view>& tokens, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += tokens[i];
  }
  return out;
}

// Scratch buffers reused across calls on one thread.
struct Scratch {
  std::vector<unsigned char> matched_a, matched_b;
  std::vector<size_t> row;
};
// jaro and levenshtein resize these buffers and overwrite them on each call, so results never
// depend on an earlier call.
thread_local Scratch scratch;

double jaro(std::u32string_view a, std::u32string_view b) {
  const size_t la = a.size(), lb = b.size();
  const size_t longest = std::max(la, lb);
  // Example: lengths 6 and 4 give a window of 2; lengths 1 and 1 give 0, so only equal positions
  // match.
  const size_t window = longest / 2 >= 1 ? longest / 2 - 1 : 0;
  auto& ma = scratch.matched_a;
  auto& mb = scratch.matched_b;
  ma.assign(la, 0);
  mb.assign(lb, 0);
  size_t m = 0;
  // Greedy pairing: each a[i] takes the first unpaired equal b[j] within the window.
  for (size_t i = 0; i < la; ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(lb, i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!mb[j] && b[j] == a[i]) {
        ma[i] = mb[j] = 1;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;
  // Both strings hold exactly m paired characters, so j never runs past b. Half the pairs that
  // differ in order give the transposition count.
  size_t differing = 0, j = 0;
  for (size_t i = 0; i < la; ++i) {
    if (!ma[i]) continue;
    while (!mb[j]) ++j;
    if (a[i] != b[j]) ++differing;
    ++j;
  }
  const size_t t = differing / 2;
  const double md = static_cast<double>(m);
  // Example: MARTHA and MARHTA give m = 6, two differing pairs and t = 1, so (1 + 1 + 5/6) / 3 ≈
  // 0.944.
  return (md / static_cast<double>(la) + md / static_cast<double>(lb) + static_cast<double>(m - t) / md) / 3.0;
}

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  auto& row = scratch.row;
  row.resize(b.size() + 1);
  // One row of the edit table: diagonal keeps the previous row's value at j - 1.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_char(text, [&](const Char& ch) {
    if (ch.cp >= 0) {
      out.push_back(static_cast<char32_t>(ch.cp));
    } else {
      // Each invalid byte becomes 0x110000 plus the byte. That lies above every real code point,
      // so it only equals the same invalid byte, and is_white_space rejects it.
      for (unsigned char byte : ch.bytes) out.push_back(0x110000u + byte);
    }
  });
  return out;
}

bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string normalize_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool pending_space = false;
  for_each_char(raw, [&](const Char& ch) {
    // A space is owed only after some output, so leading, trailing and repeated separators vanish.
    // Example: " jean-Pierre " gives "JEAN PIERRE".
    if (ch.cp == '-' || white(ch.cp)) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    if (char folded = fold_latin1(ch.cp)) {
      out += folded;
    } else {
      out += ch.bytes;
    }
  });
  return out;
}

SplitName split_name(std::string_view raw) {
  auto tokens = tokens_of(raw);
  size_t n = 0;
  while (n < tokens.size() && is_surname_token(tokens[n])) ++n;
  return SplitName{join(tokens, 0, n), join(tokens, n, tokens.size())};
}

double similarity_of_code_points(std::u32string_view a, std::u32string_view b) {
  // Also keeps the divisions below off a zero length.
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 1.0 : 0.0;
  const double j = jaro(a, b);
  double jw = j;
  // Winkler boost: 0.1 for each shared leading code point, up to 4. Example: MARTHA/MARHTA share
  // 3, giving 0.944 + 0.3 × 0.056 ≈ 0.961.
  if (j > 0.7) {
    size_t p = 0;
    const size_t limit = std::min({a.size(), b.size(), size_t{4}});
    while (p < limit && a[p] == b[p]) ++p;
    jw = j + (0.1 * static_cast<double>(p)) * (1.0 - j);
  }
  const double longest = static_cast<double>(std::max(a.size(), b.size()));
  const double lev = 1.0 - static_cast<double>(levenshtein(a, b)) / longest;
  // For MARTHA/MARHTA the edit distance is 2, so the ratio is 0.667. It differs from 0.961 by more
  // than 0.25, so the score is 0.667.
  return std::fabs(jw - lev) > 0.25 ? std::min(jw, lev) : jw;
}

double name_similarity(std::string_view a, std::string_view b) {
  return similarity_of_code_points(to_code_points(a), to_code_points(b));
}

Result<std::vector<MatchCandidate>> find_candidates(db::Database& db, std::string_view raw) {
  auto stmt = PRX_TRY(db.prepare(
      "SELECT DISTINCT pa.patient_id, p.canonical_name, pa.alias_raw FROM patient_aliases pa JOIN patients p ON "
      "p.id = pa.patient_id"));
  const SplitName name = split_name(raw);
  const bool parted = !name.surname.empty() && !name.given_names.empty();
  const std::string key = normalize_name(raw);
  const std::string sur_key = normalize_name(name.surname);
  const std::string giv_key = normalize_name(name.given_names);

  std::vector<MatchCandidate> candidates;
  std::unordered_map<int64_t, size_t> index_of;
  while (PRX_TRY(stmt.step())) {
    const int64_t patient_id = stmt.int64(0);
    const std::string alias_raw = stmt.text(2);
    const SplitName alias = split_name(alias_raw);
    double score;
    // Split compares need a surname and given names on both sides; the score is the worse part, so
    // both parts must agree.
    if (parted && !alias.surname.empty() && !alias.given_names.empty()) {
      score = std::min(name_similarity(sur_key, normalize_name(alias.surname)),
                       name_similarity(giv_key, normalize_name(alias.given_names)));
    } else {
      score = name_similarity(key, normalize_name(alias_raw));
    }
    // A patient with several aliases keeps its first canonical name and its best alias score.
    auto [it, fresh] = index_of.try_emplace(patient_id, candidates.size());
    if (fresh) {
      candidates.push_back(MatchCandidate{patient_id, stmt.text(1), score});
    } else if (score > candidates[it->second].score) {
      candidates[it->second].score = score;
    }
  }
  // Ties keep the order in which rows were read.
  sort_candidates_by_score(candidates);
  return candidates;
}

void sort_candidates_by_score(std::vector<MatchCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const MatchCandidate& x, const MatchCandidate& y) { return x.score > y.score; });
}

void keep_best_candidates(std::vector<MatchCandidate>& candidates) {
  // Written as a negated comparison so that a NaN score is dropped too.
  std::erase_if(candidates, [](const MatchCandidate& c) { return !(c.score >= kCandidateScoreFloor); });
  // Stored lists come sorted already.
  const auto better = [](const MatchCandidate& x, const MatchCandidate& y) { return x.score > y.score; };
  if (!std::is_sorted(candidates.begin(), candidates.end(), better)) sort_candidates_by_score(candidates);
  if (candidates.size() > kMaxKeptCandidates)
    candidates.erase(candidates.begin() + kMaxKeptCandidates, candidates.end());
}

}  // namespace praxalo::import
