#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The program's plotting: a figure drawn once through cairo and written as a
// PNG (pixels), SVG or PDF (vectors; the PDF holds its text as text), by the
// file's extension. Coordinates are PNG pixels (points in SVG and PDF), x to
// the right and y down from the top left corner. Text is DejaVu Sans,
// anti-aliased.
//
// On top of the drawing operations, the pieces every plot shares: linear
// scales with round ticks, axes on any side of a plot area, a frame, a
// colour bar and a legend.

namespace kelvadon::spectrum {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

enum class FigureFormat { png, svg, pdf };

// The format a figure's file name asks for: .png, .svg or .pdf, in any case.
// Throws Error for any other ("OPTION FILE: ..."), option naming where the
// name came from.
FigureFormat figure_format(const std::string& path, const std::string& option);

// A plot area in figure units.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

enum class Dash { solid, dashed, dotted };

struct Stroke {
    Rgb colour{0, 0, 0};
    double width = 1.0;
    Dash dash = Dash::solid;
};

// Where text sits against the point it is drawn at.
enum class Align { start, centre, end };

struct TextStyle {
    double size = 13.0;  // font size, figure units
    Rgb colour{0, 0, 0};
    Align across = Align::start;  // along the text's direction
    Align down = Align::centre;   // across it: start = the point at the top of the text
    bool upward = false;          // turned a quarter turn anticlockwise, reading bottom to top
    bool bold = false;
};

class Figure {
public:
    Figure(int width, int height, FigureFormat format);
    ~Figure();
    Figure(const Figure&) = delete;
    Figure& operator=(const Figure&) = delete;
    Figure(Figure&&) noexcept;
    Figure& operator=(Figure&&) noexcept;

    int width() const { return width_; }
    int height() const { return height_; }
    FigureFormat format() const { return format_; }

    void fill(const Box& b, Rgb colour);
    void line(double x0, double y0, double x1, double y1, const Stroke& s);
    // Joined segments; a point whose y is not finite breaks the line there.
    void polyline(const std::vector<double>& xs, const std::vector<double>& ys, const Stroke& s);
    void disc(double x, double y, double radius, Rgb colour);
    // A one-unit line just outside the box.
    void frame(const Box& b, Rgb colour = {0, 0, 0});
    void text(double x, double y, const std::string& s, const TextStyle& style = {});
    // The length of s along its direction, and the height of a line of text.
    double text_width(const std::string& s, const TextStyle& style = {}) const;
    double text_height(const TextStyle& style = {}) const;
    // A picture of w x h cells, cell (i, j) (j = 0 at the top) of colour
    // cell(i, j), drawn over the box with each cell a sharp rectangle: in a
    // PNG whose box is w x h pixels, each cell is one pixel.
    void cells(const Box& b, int w, int h, const std::function<Rgb(int, int)>& cell);
    // Everything drawn between clip() and unclip() shows inside b alone.
    void clip(const Box& b);
    void unclip();

    // A pixel of a PNG figure as drawn so far (white outside it); throws
    // std::logic_error for the other formats.
    Rgb pixel(int x, int y) const;

    // Writes the figure to path (a PNG, SVG or PDF as it was made); throws
    // Error naming the file as name on failure. The figure is finished by
    // it: nothing more can be drawn.
    void write(const std::string& path, const std::string& name);

private:
    struct State;
    std::unique_ptr<State> state_;
    int width_;
    int height_;
    FigureFormat format_;
};

// A linear map of [lo, hi] onto the units from `from` to `to` (to < from for
// an upward axis).
struct Scale {
    double lo = 0, hi = 1;
    double from = 0, to = 1;
    double at(double v) const { return from + (v - lo) / (hi - lo) * (to - from); }
};

// A round step (1, 2 or 5 times a power of ten) giving about `wanted` ticks
// over span.
double nice_step(double span, int wanted);
// The multiples of step within [lo, hi] (at most 100; none for a step that
// cannot tell them apart).
std::vector<double> ticks(double lo, double hi, double step);
// v with as many decimals as step needs ("0" for zero, "-1.5", "2000").
std::string tick_label(double v, double step);

enum class Side { left, right, bottom, top };

struct AxisStyle {
    double tick = 5.0;          // tick length, outward
    TextStyle labels{};         // tick labels (alignment set by the side)
    std::string title;          // the axis's title, beside the labels
    double title_gap = 0;       // extra room between the labels and the title
    std::function<std::string(double)> label;  // tick text, by default tick_label
    Rgb grid_colour{215, 215, 215};
    bool grid = false;          // lines across the plot area at the ticks
};

// An axis along one side of plot area b, its ticks at the values given
// placed by scale (values outside the area are left out). Returns how far
// from the side its labels and title reach.
double axis(Figure& f, const Box& b, Side side, const Scale& scale, const std::vector<double>& at,
            const AxisStyle& style);

// A vertical colour bar in b: colour(v) for v from 0 at the bottom to 1 at
// the top, framed, with ticks and labels on its right for the values at
// (placed by [lo, hi]) and the title upright beyond them.
void colour_bar(Figure& f, const Box& b, const std::function<Rgb(double)>& colour, double lo, double hi,
                const std::vector<double>& at, double step, const std::string& title,
                const TextStyle& labels = {});

struct LegendEntry {
    std::string label;
    Stroke stroke;
};

// The entries side by side from (x, y) (the middle of the line of text),
// each a short stretch of its line then its label. Returns the right end.
double legend(Figure& f, double x, double y, const std::vector<LegendEntry>& entries, const TextStyle& style = {});

}  // namespace kelvadon::spectrum
