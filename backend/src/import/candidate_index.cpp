#include "import/candidate_index.h"

#include <algorithm>
#include <cmath>

#include "import/codepoints.h"
#include "import/names.h"

namespace praxalo::import {
namespace {

// Bins 1 to 26 for A to Z, 0 for the space, the rest shared by everything else;
// merging characters into one bin can only raise the bound.
size_t bin_of(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + 1;
  if (c == U' ') return 0;
  return 27 + (static_cast<uint32_t>(c) * 2654435761u >> 16) % 5;
}

CandidateIndex::Part make_part(std::string_view key) {
  CandidateIndex::Part part;
  part.chars = to_code_points(key);
  part.bounded = part.chars.size() <= 255;
  if (part.bounded) {
    for (char32_t c : part.chars) ++part.histogram[bin_of(c)];
  }
  return part;
}

// An upper bound of the similarity of two keys. At most `common` characters can be
// matched (the histogram intersection), which caps the Jaro similarity (with no
// transposition) and, through the longest common subsequence, the Levenshtein
// ratio; the result is at most Jaro-Winkler and at most the ratio plus 0.25.
double similarity_bound(const CandidateIndex::Part& a, const CandidateIndex::Part& b) {
  if (a.chars.empty() || b.chars.empty() || !a.bounded || !b.bounded)
    return similarity_of_code_points(a.chars, b.chars);
  unsigned common = 0;
  for (size_t i = 0; i < 32; ++i) common += std::min(a.histogram[i], b.histogram[i]);
  if (common == 0) return 0.0;
  const double m = common;
  const double la = static_cast<double>(a.chars.size()), lb = static_cast<double>(b.chars.size());
  const double jaro = (m / la + m / lb + 1.0) / 3.0;
  const double jw = jaro > 0.7 ? jaro + 0.4 * (1.0 - jaro) : jaro;
  const double lev = m / std::max(la, lb);
  return std::min(jw, lev + 0.25);
}

// Room for rounding in the bound's arithmetic.
constexpr double kBoundSlack = 1e-9;

}  // namespace

CandidateIndex::Name CandidateIndex::fold(std::string_view raw) {
  const SplitName split = split_name(raw);
  Name name;
  name.parted = !split.surname.empty() && !split.given_names.empty();
  name.whole = make_part(normalize_name(raw));
  if (name.parted) {
    name.surname = make_part(normalize_name(split.surname));
    name.given_names = make_part(normalize_name(split.given_names));
  }
  return name;
}

double CandidateIndex::score(const Name& name, const Name& alias) {
  if (name.parted && alias.parted) {
    return std::min(similarity_of_code_points(name.surname.chars, alias.surname.chars),
                    similarity_of_code_points(name.given_names.chars, alias.given_names.chars));
  }
  return similarity_of_code_points(name.whole.chars, alias.whole.chars);
}

double CandidateIndex::score_bound(const Name& name, const Name& alias, double threshold) {
  if (name.parted && alias.parted) {
    const double surname = similarity_bound(name.surname, alias.surname);
    if (surname < threshold - kBoundSlack) return surname;
    return std::min(surname, similarity_bound(name.given_names, alias.given_names));
  }
  return similarity_bound(name.whole, alias.whole);
}

Status CandidateIndex::load() {
  auto stmt = PRX_TRY(db_.prepare(
      "SELECT DISTINCT pa.patient_id, p.canonical_name, pa.alias_raw FROM patient_aliases pa JOIN patients p ON "
      "p.id = pa.patient_id"));
  while (PRX_TRY(stmt.step())) {
    add_entry(stmt.int64(0), stmt.text(1), stmt.text_view(2));
  }
  loaded_ = true;
  return {};
}

void CandidateIndex::add_patient(int64_t patient_id, std::string_view canonical_name, std::string_view alias_raw) {
  // Before the first load the database itself holds the alias.
  if (loaded_) add_entry(patient_id, std::string(canonical_name), alias_raw);
}

double CandidateIndex::Ranking::cut() const {
  return best.size() < kMaxKeptCandidates ? kCandidateScoreFloor : std::max(kCandidateScoreFloor, best.back().first);
}

void CandidateIndex::Ranking::record(int64_t patient_id, double score) {
  auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.second == patient_id; });
  if (it != best.end()) {
    it->first = std::max(it->first, score);
  } else if (best.size() < kMaxKeptCandidates) {
    best.emplace_back(score, patient_id);
  } else if (score > best.back().first) {
    best.back() = {score, patient_id};
  } else {
    return;
  }
  std::sort(best.begin(), best.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
}

void CandidateIndex::add_entry(int64_t patient_id, std::string canonical_name, std::string_view alias_raw) {
  Entry e{patient_id, std::move(canonical_name), fold(alias_raw)};
  e.given_names_id =
      given_names_ids_.try_emplace(e.name.given_names.chars, static_cast<uint32_t>(given_names_ids_.size()))
          .first->second;
  entries_.push_back(std::move(e));
}

std::optional<double> CandidateIndex::score_reaching(Ranking& ranking, const Name& name, const Entry& entry,
                                                     double cut) {
  const Name& alias = entry.name;
  if (score_bound(name, alias, cut) < cut - kBoundSlack) return std::nullopt;
  double s;
  if (name.parted && alias.parted) {
    // The weaker part decides: the given names first, as they are scored once.
    auto& scores = ranking.given_names_scores;
    if (scores.size() <= entry.given_names_id) scores.resize(entry.given_names_id + 1, std::nan(""));
    double& given = scores[entry.given_names_id];
    if (std::isnan(given)) given = similarity_of_code_points(name.given_names.chars, alias.given_names.chars);
    if (!(given >= cut)) return std::nullopt;
    s = std::min(similarity_of_code_points(name.surname.chars, alias.surname.chars), given);
  } else {
    s = score(name, alias);
  }
  if (!(s >= cut)) return std::nullopt;
  return s;
}

void CandidateIndex::extend(Ranking& ranking, const Name& name) const {
  for (size_t i = ranking.entries_scored; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // An alias under the floor, or under the last of as many better patients as are
    // kept, never makes or improves a kept candidate; the cut only rises.
    const auto reached = score_reaching(ranking, name, e, ranking.cut());
    if (!reached) continue;
    const double s = *reached;
    ranking.record(e.patient_id, s);
    auto [it, fresh] = ranking.index_of.try_emplace(e.patient_id, ranking.candidates.size());
    if (fresh) {
      ranking.candidates.push_back(MatchCandidate{e.patient_id, e.canonical_name, s});
    } else if (s > ranking.candidates[it->second].score) {
      ranking.candidates[it->second].score = s;
    }
  }
  ranking.entries_scored = entries_.size();
}

Result<std::optional<std::vector<MatchCandidate>>> CandidateIndex::held_candidates(std::string_view raw) {
  if (!loaded_) PRX_CHECK(load());
  auto known = held_.find(std::string(raw));
  if (known == held_.end()) {
    const Name name = fold(raw);
    Ranking ranking;  // its given-name scores serve the ranking that follows
    const bool reaches = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return score_reaching(ranking, name, e, kFuzzyMatchThreshold).has_value();
    });
    if (!reaches) return std::optional<std::vector<MatchCandidate>>{};
    known = held_.emplace(std::string(raw), std::move(ranking)).first;
    extend(known->second, name);
  } else if (known->second.entries_scored < entries_.size()) {
    // Held before in this import: only the patients created since need a score.
    extend(known->second, fold(raw));
  }
  std::vector<MatchCandidate> list = known->second.candidates;
  keep_best_candidates(list);
  return std::optional<std::vector<MatchCandidate>>{std::move(list)};
}

}  // namespace praxalo::import
