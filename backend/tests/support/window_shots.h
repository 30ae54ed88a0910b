// What a window test reads of a shot of the window: its pixels, whether a box holds
// a pixel of some colour, and the rows of a box that hold dark ink.
#pragma once

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "support/desktop_session.h"

namespace praxalo::testing {

// The pixels of a shot, as 8-bit RGB; w and h are 0 when it could not be read.
struct Pixels {
  int w = 0, h = 0;
  std::string ppm;
  size_t start = 0;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(ppm.data() + start + (static_cast<size_t>(y) * w + x) * 3);
  }
};

inline Pixels read_pixels(const std::string& shot) {
  Pixels px;
  px.ppm = run_capture("convert " + shot + " -depth 8 ppm:- 2>/dev/null");
  std::istringstream head(px.ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  head >> magic >> w >> h >> max;
  px.start = static_cast<size_t>(head.tellg()) + 1;
  if (magic == "P6" && max == 255 && px.ppm.size() >= px.start + static_cast<size_t>(w) * h * 3) {
    px.w = w;
    px.h = h;
  }
  return px;
}

// Whether a box [left, top, width, height] of the shot, grown by `grow` pixels on
// every side, holds a pixel that `wanted` accepts.
inline bool any_pixel(const std::string& shot, const nlohmann::json& box, int grow,
                      const std::function<bool(int r, int g, int b)>& wanted) {
  if (!box.is_array()) return false;
  const Pixels px = read_pixels(shot);
  const int left = box[0].get<int>() - grow, top = box[1].get<int>() - grow;
  const int right = box[0].get<int>() + box[2].get<int>() + grow, bottom = box[1].get<int>() + box[3].get<int>() + grow;
  for (int y = std::max(top, 0); y < std::min(bottom, px.h); ++y)
    for (int x = std::max(left, 0); x < std::min(right, px.w); ++x) {
      const auto* p = px.at(x, y);
      if (wanted(p[0], p[1], p[2])) return true;
    }
  return false;
}

// The rows of a box of the shot (inset by `inset` pixels) that hold ink, darker
// than the fields' borders: the first and the last, or -1 when there is none.
inline std::pair<int, int> ink_rows(const std::string& shot, const nlohmann::json& box, int inset = 4) {
  const Pixels px = read_pixels(shot);
  std::pair<int, int> rows{-1, -1};
  if (!box.is_array()) return rows;
  const int left = box[0].get<int>() + inset, top = box[1].get<int>() + inset;
  const int right = box[0].get<int>() + box[2].get<int>() - inset,
            bottom = box[1].get<int>() + box[3].get<int>() - inset;
  for (int y = std::max(top, 0); y < std::min(bottom, px.h); ++y)
    for (int x = std::max(left, 0); x < std::min(right, px.w); ++x) {
      const auto* p = px.at(x, y);
      if ((p[0] + p[1] + p[2]) / 3 < 200) {
        if (rows.first < 0) rows.first = y;
        rows.second = y;
        break;
      }
    }
  return rows;
}

}  // namespace praxalo::testing
