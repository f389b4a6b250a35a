// Small line charts drawn server-side: no scripts on the page.
#include "httpd.h"

#include <stdio.h>

#include <algorithm>

namespace httpd {

std::string lineChart(const char *title, const char *unit, const std::vector<std::pair<std::string, double>> &points)
{
  const int w = 320, h = 120, left = 40, right = 8, top = 18, bottom = 22;
  char b[256];
  std::string svg;
  snprintf(b, sizeof b,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
           "role=\"img\"><title>",
           w, h, w, h);
  svg += b;
  svg += escape(title);
  svg += "</title>";
  snprintf(b, sizeof b, "<text x=\"%d\" y=\"12\" class=\"ct\">", left);
  svg += b;
  svg += escape(title);
  if (unit && *unit)
    svg += " (" + escape(unit) + ")";
  svg += "</text>";
  snprintf(b, sizeof b, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"cf\"/>", left, top,
           w - left - right, h - top - bottom);
  svg += b;
  if (points.empty()) {
    snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" class=\"cn\">no records yet</text>", left + 10, h / 2 + 4);
    return svg + b + "</svg>";
  }
  double maxV = 0;
  for (auto &p : points)
    maxV = std::max(maxV, p.second);
  if (maxV <= 0)
    maxV = 1;
  int pw = w - left - right, ph = h - top - bottom;
  snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" class=\"cl\" text-anchor=\"end\">%.0f</text>", left - 4, top + 8,
           maxV);
  svg += b;
  snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" class=\"cl\" text-anchor=\"end\">0</text>", left - 4, top + ph);
  svg += b;
  svg += "<polyline class=\"cp\" points=\"";
  size_t n = points.size();
  for (size_t i = 0; i < n; i++) {
    double x = left + (n == 1 ? pw / 2.0 : pw * (double)i / (double)(n - 1));
    double y = top + ph - ph * points[i].second / maxV;
    snprintf(b, sizeof b, "%s%.1f,%.1f", i ? " " : "", x, y);
    svg += b;
  }
  svg += "\"/>";
  snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" class=\"cl\">", left, h - 6);
  svg += b;
  svg += escape(points.front().first);
  svg += "</text>";
  if (n > 1) {
    snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" class=\"cl\" text-anchor=\"end\">", w - right, h - 6);
    svg += b;
    svg += escape(points.back().first);
    svg += "</text>";
  }
  return svg + "</svg>";
}

}  // namespace httpd
