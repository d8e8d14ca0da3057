/*
 * Draws plots through cairo on one surface, an image in memory for PNG or a vector stream gathered
 * in a string for SVG and PDF, and puts the finished bytes in a file. The drawing methods share
 * one cairo context, which keeps colour, dash, font and clip from call to call, so each sets what
 * it needs before it draws. The free functions choose tick values and build axes, colour bars and
 * legends from those methods alone. All drawing has to come before write(), which gives up the
 * context and works once.
 */
#include "spectrum/figure.hpp"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "common/shown_arg.hpp"
#include "spectrum/error.hpp"

namespace kelvadon::spectrum {

namespace {

constexpr const char* kFontFamily = "DejaVu Sans";

void set_colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// The write callback for cairo's streams; closure is the std::string that collects the bytes,
// either the State's own for SVG and PDF or a local one while a PNG is encoded.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A coordinate across a horizontal or vertical line of odd whole width put
// at the middle of a pixel, so that the line covers whole pixels.
double crisp(double v, double width) {
    // At width 1, 10.3 becomes 10.5, so the line covers pixel 10 exactly; at width 2 it becomes 10
    // and the line covers pixels 9 and 10. Fractional widths are put on whole coordinates like
    // even ones.
    const double w = std::round(width);
    if (w != width || static_cast<long long>(w) % 2 == 0) return std::round(v);
    return std::floor(v) + 0.5;
}

}  // namespace

FigureFormat figure_format(const std::string& path, const std::string& option) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    std::string ext;
    // A dot counts only after the last slash: "run.png/plot" has no extension and is refused,
    // while "run/plot.PNG" is a PNG, since case is ignored.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        ext = path.substr(dot + 1);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (ext == "png") return FigureFormat::png;
    if (ext == "svg") return FigureFormat::svg;
    if (ext == "pdf") return FigureFormat::pdf;
    throw Error(option + " " + shown_arg(path, kShownPathChars) +
                ": a figure is written as PNG, SVG or PDF; end its name in .png, .svg or .pdf");
}

// Owns the cairo objects. It lives on the heap, so the address of bytes given to a vector surface
// stays good when the Figure is moved. The surface is destroyed in the destructor's body, while
// bytes still exists, because destroying an unfinished vector surface may still write to it.
struct Figure::State {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    std::string bytes;  // SVG and PDF as they are made
    bool finished = false;

    ~State() {
        if (cr != nullptr) cairo_destroy(cr);
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

Figure::Figure(int width, int height, FigureFormat format)
    : state_(std::make_unique<State>()), width_(width), height_(height), format_(format) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("Figure: size not positive");
    State& s = *state_;
    switch (format) {
        case FigureFormat::png:
            s.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
            break;
        case FigureFormat::svg:
            s.surface = cairo_svg_surface_create_for_stream(append, &s.bytes, width, height);
            break;
        case FigureFormat::pdf:
            s.surface = cairo_pdf_surface_create_for_stream(append, &s.bytes, width, height);
            // Fixed dates keep the same figure's bytes the same.
            cairo_pdf_surface_set_metadata(s.surface, CAIRO_PDF_METADATA_CREATE_DATE, "2000-01-01T00:00:00Z");
            cairo_pdf_surface_set_metadata(s.surface, CAIRO_PDF_METADATA_MOD_DATE, "2000-01-01T00:00:00Z");
            cairo_pdf_surface_set_metadata(s.surface, CAIRO_PDF_METADATA_CREATOR, "kelvadon");
            break;
    }
    // Cairo hands back an error surface rather than null, so failure shows only in its status. If
    // this throws, state_ is already built and its destructor releases the surface.
    if (cairo_surface_status(s.surface) != CAIRO_STATUS_SUCCESS) {
        if (cairo_surface_status(s.surface) == CAIRO_STATUS_NO_MEMORY) throw std::bad_alloc();
        throw Error(std::string("cannot make the figure: ") + cairo_status_to_string(cairo_surface_status(s.surface)));
    }
    s.cr = cairo_create(s.surface);
    // A new RGB24 image starts out black, so the white background has to be painted before
    // anything else.
    cairo_set_source_rgb(s.cr, 1, 1, 1);
    cairo_paint(s.cr);
    cairo_select_font_face(s.cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // With hinting and metric rounding off, glyph advances are not rounded to whole pixels, so
    // measured widths follow the font size smoothly.
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(s.cr, fo);
    cairo_font_options_destroy(fo);
}

// These are defaulted here because unique_ptr can delete a State only where its definition is
// known.
Figure::~Figure() = default;
Figure::Figure(Figure&&) noexcept = default;
Figure& Figure::operator=(Figure&&) noexcept = default;

void Figure::fill(const Box& b, Rgb colour) {
    cairo_t* cr = state_->cr;
    set_colour(cr, colour);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_fill(cr);
}

namespace {

// Sets every line property on each call, since the context would otherwise keep the dash or cap of
// the line before.
void set_stroke(cairo_t* cr, const Stroke& s) {
    set_colour(cr, s.colour);
    cairo_set_line_width(cr, s.width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    switch (s.dash) {
        case Dash::solid:
            cairo_set_dash(cr, nullptr, 0, 0);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            break;
        case Dash::dashed: {
            // Dash lengths grow with the line: at width 2 a dashed line has 8 on and 6 off, a
            // dotted one 2 on and 4 off, which makes square dots under the butt caps.
            const double d[] = {4.0 * s.width, 3.0 * s.width};
            cairo_set_dash(cr, d, 2, 0);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            break;
        }
        case Dash::dotted: {
            const double d[] = {s.width, 2.0 * s.width};
            cairo_set_dash(cr, d, 2, 0);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            break;
        }
    }
}

}  // namespace

void Figure::line(double x0, double y0, double x1, double y1, const Stroke& s) {
    // Only exactly horizontal or vertical lines are moved onto the pixel grid, and only across
    // their direction; their ends, and sloping lines, stay where the caller put them.
    if (y0 == y1) {
        y0 = y1 = crisp(y0, s.width);
    } else if (x0 == x1) {
        x0 = x1 = crisp(x0, s.width);
    }
    cairo_t* cr = state_->cr;
    set_stroke(cr, s);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

void Figure::polyline(const std::vector<double>& xs, const std::vector<double>& ys, const Stroke& s) {
    cairo_t* cr = state_->cr;
    set_stroke(cr, s);
    // Tells whether a piece of the line is under way. A point that is not finite ends the piece,
    // so ys of 1, 2, NaN, 4, 5 draw two separate segments, and a lone finite point between two
    // gaps draws nothing. Points beyond the shorter of the two vectors are ignored.
    bool open = false;
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
        if (!std::isfinite(ys[i]) || !std::isfinite(xs[i])) {
            open = false;
            continue;
        }
        if (open) {
            cairo_line_to(cr, xs[i], ys[i]);
        } else {
            cairo_move_to(cr, xs[i], ys[i]);
            open = true;
        }
    }
    cairo_stroke(cr);
}

void Figure::disc(double x, double y, double radius, Rgb colour) {
    cairo_t* cr = state_->cr;
    set_colour(cr, colour);
    // Without a fresh sub-path the arc would be joined by a straight line to any current point.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, radius, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
}

void Figure::frame(const Box& b, Rgb colour) {
    cairo_t* cr = state_->cr;
    set_stroke(cr, Stroke{colour, 1.0, Dash::solid});
    // Puts the line just outside the box so that it hides none of the contents: with x = 10 and w
    // = 100 the sides are centred on 9.5 and 110.5, covering pixels 9 and 110 around the box's own
    // 10 to 109.
    cairo_rectangle(cr, b.x - 0.5, b.y - 0.5, b.w + 1.0, b.h + 1.0);
    cairo_stroke(cr);
}

namespace {

void set_font(cairo_t* cr, const TextStyle& style) {
    cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                           style.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, style.size);
}

}  // namespace

// Gives the advance, not the inked width, so spaces at the ends count. It sets the context's font
// as a side effect, which text() relies on when it draws after measuring.
double Figure::text_width(const std::string& s, const TextStyle& style) const {
    cairo_t* cr = state_->cr;
    set_font(cr, style);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

// Depends on the size alone and not on the string, so labels with and without descenders line up
// on one baseline; size 10 gives 7.3.
double Figure::text_height(const TextStyle& style) const { return 0.73 * style.size; }

void Figure::text(double x, double y, const std::string& s, const TextStyle& style) {
    if (s.empty()) return;
    cairo_t* cr = state_->cr;
    const double w = text_width(s, style);
    const double cap = text_height(style);  // the height of a capital
    // Offsets from the anchor in the text's own frame, before any turning. At size 10 a capital is
    // 7.3 high: centred, the baseline is 3.65 below the anchor; start puts it 7.3 below, so the
    // top touches the anchor; end puts it on the anchor.
    double along = 0;
    if (style.across == Align::centre) along = -w / 2;
    if (style.across == Align::end) along = -w;
    double baseline = cap / 2;
    if (style.down == Align::start) baseline = cap;
    if (style.down == Align::end) baseline = 0;
    cairo_save(cr);
    // Moving the origin to the anchor first makes the text turn about that point. Once turned,
    // along runs up the page and the text's down points to the right.
    cairo_translate(cr, x, y);
    if (style.upward) cairo_rotate(cr, -std::numbers::pi / 2);
    set_colour(cr, style.colour);
    cairo_move_to(cr, along, baseline);
    cairo_show_text(cr, s.c_str());
    // Showing text leaves a current point behind, and cairo_restore does not undo the path, so it
    // is cleared here.
    cairo_new_path(cr);
    cairo_restore(cr);
}

// Paints a w by h grid of colours stretched over the box, with cell (0, 0) at the top left. The
// grid is built as a small image of one pixel per cell and then scaled, so cell is called once for
// each cell, row by row.
void Figure::cells(const Box& b, int w, int h, const std::function<Rgb(int, int)>& cell) {
    if (w <= 0 || h <= 0) return;
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(img);
        throw std::bad_alloc();
    }
    // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards,
    // or it may work from stale contents.
    cairo_surface_flush(img);
    unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    for (int j = 0; j < h; ++j) {
        // The stride is in bytes and may exceed 4 * w, so the row is found by byte offset before
        // the cast to 32-bit pixels.
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
        for (int i = 0; i < w; ++i) {
            const Rgb c = cell(i, j);
            // RGB24 holds each pixel in a native-endian 32-bit word with red above green above
            // blue: {255, 128, 0} becomes 0xffff8000. The top byte is unused by this format.
            row[i] = (0xffu << 24) | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
        }
    }
    cairo_surface_mark_dirty(img);
    cairo_t* cr = state_->cr;
    cairo_save(cr);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_clip(cr);
    cairo_translate(cr, b.x, b.y);
    // One image pixel becomes one cell: 100 cells over a box 300 wide are 3 wide each.
    cairo_scale(cr, b.w / w, b.h / h);
    cairo_set_source_surface(cr, img, 0, 0);
    // The nearest filter keeps cells flat with hard edges instead of blending neighbours. It
    // belongs to the source pattern, so it has to follow cairo_set_source_surface.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
}

// Limits drawing to the box until unclip(). The save here is undone by the restore there, so the
// two must be paired; nested clips leave only the area common to them.
void Figure::clip(const Box& b) {
    cairo_t* cr = state_->cr;
    cairo_save(cr);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_clip(cr);
}

void Figure::unclip() { cairo_restore(state_->cr); }

Rgb Figure::pixel(int x, int y) const {
    // Only the image surface has pixels to read back; a point outside the figure reads as the
    // white background.
    if (format_ != FigureFormat::png) throw std::logic_error("Figure::pixel: not a PNG figure");
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {255, 255, 255};
    cairo_surface_flush(state_->surface);
    const unsigned char* data = cairo_image_surface_get_data(state_->surface);
    const int stride = cairo_image_surface_get_stride(state_->surface);
    const std::uint32_t v =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x];
    // Each narrowing cast keeps the low 8 bits, so 0xffff8000 comes back as {255, 128, 0}.
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

void Figure::write(const std::string& path, const std::string& name) {
    State& s = *state_;
    if (s.finished) throw std::logic_error("Figure::write: written already");
    // Set before any output, so a write that fails cannot be tried again on the same Figure.
    s.finished = true;
    cairo_destroy(s.cr);
    s.cr = nullptr;
    std::string bytes;
    if (format_ == FigureFormat::png) {
        cairo_surface_flush(s.surface);
        const cairo_status_t st = cairo_surface_write_to_png_stream(s.surface, append, &bytes);
        if (st != CAIRO_STATUS_SUCCESS) {
            throw Error("cannot write " + name + ": " + cairo_status_to_string(st));
        }
    } else {
        // Finishing makes cairo send the rest of the document through append, so s.bytes is
        // complete only after this call.
        cairo_surface_finish(s.surface);
        const cairo_status_t st = cairo_surface_status(s.surface);
        if (st != CAIRO_STATUS_SUCCESS) {
            throw Error("cannot write " + name + ": " + cairo_status_to_string(st));
        }
        bytes.swap(s.bytes);
    }
    errno = 0;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        throw Error("cannot write " + name + ": " + std::strerror(errno));
    }
    const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0;
    // Saved before fclose can change errno. The close runs whether or not the write worked, and
    // EIO stands in when no call left a reason.
    const int saved = errno;
    const bool closed = std::fclose(out) == 0;
    if (!wrote || !closed) {
        throw Error("cannot write " + name + ": " + std::strerror(saved != 0 ? saved : errno != 0 ? errno : EIO));
    }
}

// Returns the smallest 1, 2 or 5 times a power of ten that is not below span / wanted. A span of
// 60 with 5 wanted gives raw 12, decade 10 and step 20; a span of 37 gives raw 7.4, which 1, 2 and
// 5 all miss, so the step is 10.
double nice_step(double span, int wanted) {
    // A zero, negative, infinite or NaN span comes back unchanged, and ticks() answers such a step
    // with no ticks.
    if (!(span > 0.0) || !std::isfinite(span)) {
        return span;
    }
    const double raw = span / static_cast<double>(std::max(wanted, 1));
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw) {
            return m * decade;
        }
    }
    return 10.0 * decade;
}

// Lists the multiples of step from lo to hi, at most kMaxTicks of them: -0.3 to 0.5 by 0.2 starts
// at k = -1 and gives -0.2, 0, 0.2 and 0.4.
std::vector<double> ticks(double lo, double hi, double step) {
    constexpr int kMaxTicks = 100;
    std::vector<double> t;
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(lo) || !std::isfinite(hi)) {
        return t;
    }
    // The small allowance keeps a tick at lo when rounding puts the quotient a hair above a whole
    // number; the test against hi has the same allowance.
    const double first = std::ceil(lo / step - 1e-9);
    // A step too small to tell the ends' tick numbers apart gets no ticks.
    if (!std::isfinite(first) || first + 1.0 == first) {
        return t;
    }
    for (double k = first; static_cast<int>(t.size()) < kMaxTicks; k += 1.0) {
        // Multiplying afresh keeps rounding errors from adding up along the axis.
        const double v = k * step;
        if (v > hi + 1e-9 * step) {
            break;
        }
        // Makes zero exact and unsigned: when lo / step is -0.5, ceil gives negative zero, and so
        // does the product.
        t.push_back(std::abs(v) < 1e-12 * step ? 0.0 : v);
    }
    return t;
}

std::string tick_label(double v, double step) {
    // Takes the decimals from the step so that all labels of an axis match: 0.05 needs 2, while 20
    // would give -1 and is clamped to 0. The 1e-9 guards against a logarithm of an exact power of
    // ten falling just short of its whole number.
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // "-0" and "-0.0" are zero.
    if (s.find_first_not_of("-0.") == std::string::npos) s = decimals > 0 ? buf + (buf[0] == '-' ? 1 : 0) : "0";
    return s;
}

// Draws ticks, labels, optional grid lines and a title along one side of the box, and returns how
// far they reach out so that a caller can leave room. On the left and top that distance starts one
// unit outside the box, clear of the line frame() draws there.
double axis(Figure& f, const Box& b, Side side, const Scale& scale, const std::vector<double>& at,
            const AxisStyle& style) {
    const Stroke ink{style.labels.colour, 1.0, Dash::solid};
    const bool vertical = side == Side::left || side == Side::right;
    const double lo = vertical ? b.y : b.x;
    const double hi = vertical ? b.y + b.h : b.x + b.w;
    TextStyle label = style.labels;
    const double gap = 3.0;
    double reach = style.tick + gap;  // how far the labels reach out from the side
    for (double v : at) {
        const double p = scale.at(v);
        // Half a unit of slack keeps ticks at the very ends in spite of rounding; written as a
        // negation, the test also skips a NaN position.
        if (!(p >= lo - 0.5 && p <= hi + 0.5)) continue;
        // Without a label function values are shown as whole numbers, so fractional ticks need
        // style.label, as in colour_bar().
        const std::string s = style.label ? style.label(v) : tick_label(v, 1.0);
        switch (side) {
            case Side::left:
                // The grid line goes first so that the tick and label are drawn over it.
                if (style.grid) f.line(b.x, p, b.x + b.w, p, Stroke{style.grid_colour});
                f.line(b.x - 1 - style.tick, p, b.x - 1, p, ink);
                label.across = Align::end;
                label.down = Align::centre;
                f.text(b.x - 1 - style.tick - gap, p, s, label);
                // On upright sides the widest label sets the reach: a tick of 4, the gap of 3 and
                // a label 20 wide make 27. On the bottom and top it is the label's height that
                // counts.
                reach = std::max(reach, style.tick + gap + f.text_width(s, label));
                break;
            case Side::right:
                if (style.grid) f.line(b.x, p, b.x + b.w, p, Stroke{style.grid_colour});
                f.line(b.x + b.w, p, b.x + b.w + style.tick, p, ink);
                label.across = Align::start;
                label.down = Align::centre;
                f.text(b.x + b.w + style.tick + gap, p, s, label);
                reach = std::max(reach, style.tick + gap + f.text_width(s, label));
                break;
            case Side::bottom:
                if (style.grid) f.line(p, b.y, p, b.y + b.h, Stroke{style.grid_colour});
                f.line(p, b.y + b.h, p, b.y + b.h + style.tick, ink);
                label.across = Align::centre;
                label.down = Align::start;
                f.text(p, b.y + b.h + style.tick + gap, s, label);
                reach = std::max(reach, style.tick + gap + f.text_height(label));
                break;
            case Side::top:
                if (style.grid) f.line(p, b.y, p, b.y + b.h, Stroke{style.grid_colour});
                f.line(p, b.y - 1 - style.tick, p, b.y - 1, ink);
                label.across = Align::centre;
                label.down = Align::end;
                f.text(p, b.y - 1 - style.tick - gap, s, label);
                reach = std::max(reach, style.tick + gap + f.text_height(label));
                break;
        }
    }
    if (style.title.empty()) return reach;
    TextStyle title = style.labels;
    title.across = Align::centre;
    // Uses the final reach, so the title clears the widest label and has to be placed after the
    // loop; a reach of 27 with no title_gap puts it 33 out.
    const double out = reach + 6.0 + style.title_gap;
    switch (side) {
        case Side::left:
            title.upward = true;
            // With the text turned upward, end makes it grow to the left, away from the labels;
            // the right side uses start for the same reason.
            title.down = Align::end;
            f.text(b.x - 1 - out, b.y + b.h / 2, style.title, title);
            break;
        case Side::right:
            title.upward = true;
            title.down = Align::start;
            f.text(b.x + b.w + out, b.y + b.h / 2, style.title, title);
            break;
        case Side::bottom:
            title.down = Align::start;
            f.text(b.x + b.w / 2, b.y + b.h + out, style.title, title);
            break;
        case Side::top:
            title.down = Align::end;
            f.text(b.x + b.w / 2, b.y - 1 - out, style.title, title);
            break;
    }
    return out + f.text_height(title);
}

void colour_bar(Figure& f, const Box& b, const std::function<Rgb(double)>& colour, double lo, double hi,
                const std::vector<double>& at, double step, const std::string& title, const TextStyle& labels) {
    // One row per unit of height makes the ramp smooth, and a very flat box still gets one row.
    const int rows = std::max(1, static_cast<int>(std::lround(b.h)));
    // Samples the colour at the middle of each row, with 1 toward the top: 4 rows take 0.875,
    // 0.625, 0.375 and 0.125.
    f.cells(b, 1, rows, [&](int, int j) { return colour(1.0 - (j + 0.5) / rows); });
    f.frame(b);
    AxisStyle style;
    style.labels = labels;
    style.title = title;
    style.label = [step](double v) { return tick_label(v, step); };
    // The ends of the scale lie at the middle of the last and first unit of height, with lo at the
    // bottom: for y = 10 and h = 100, lo is at 109.5 and hi at 10.5.
    axis(f, b, Side::right, Scale{lo, hi, b.y + b.h - 0.5, b.y + 0.5}, at, style);
}

// Lays the entries out in one row centred on y and returns the x where a further entry would
// start. Each takes 34 for the line sample and its gap, the label's width and 18 of space, so a
// label 40 wide advances x by 92; with no entries x comes back unchanged.
double legend(Figure& f, double x, double y, const std::vector<LegendEntry>& entries, const TextStyle& style) {
    TextStyle t = style;
    t.across = Align::start;
    t.down = Align::centre;
    for (const LegendEntry& e : entries) {
        f.line(x, y, x + 28, y, e.stroke);
        x += 34;
        f.text(x, y, e.label, t);
        x += f.text_width(e.label, t) + 18;
    }
    return x;
}

}  // namespace kelvadon::spectrum
