// PDF documents laid out line by line: A4 portrait pages measured in millimetres, margins,
// automatic page breaks, a footer drawn on every page, the core Helvetica faces, flowing text and
// cells; the finished document is written into memory. The writer underneath stays in pdf.cpp.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qrv::platform::pdf {

enum class Style { Regular, Bold, Italic };
enum class Align { Left, Center, Right };

// The first failure of a document: of the writer underneath or of a use the layout cannot serve.
struct Error {
    std::string message;
};

// The page: A4 of 595.28 × 841.89 points, in millimetres.
inline constexpr double kPointsPerMM = 72.0 / 25.4;
inline constexpr double kPageWidth = 595.28 / kPointsPerMM;
inline constexpr double kPageHeight = 841.89 / kPointsPerMM;

// Text in UTF-8 as the core fonts encode it (Windows code page 1252). Carriage returns end lines
// like line feeds, tabs and other control characters become spaces, invisible format characters
// (zero-width spaces and joiners, variation selectors, byte order marks) are dropped, typographic
// spaces and hyphens become their plain forms, and every other character the fonts lack, as well
// as every byte that is not valid UTF-8, becomes "?".
std::string ToCP1252(std::string_view utf8);

// One document under construction. Every length is in millimetres, positions count from the top
// left corner of the page; font sizes are in points. After the first failure every further
// operation does nothing and Output reports that failure. Not for use by several threads at once.
class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Margins of the pages added from now on; the cell inset (text distance from a cell's edge) is
    // a tenth of the default margin, 1.000125 mm.
    void SetMargins(double left, double top, double right);
    // With on, a cell that would reach below bottom millimetres above the page's lower edge starts
    // a new page first (default: on, 20.0025 mm).
    void SetAutoPageBreak(bool on, double bottom);
    // Run for each page as it is closed: before the next page begins and when the document is
    // written. Its cells never cause a page break, and the font it selects does not carry over.
    void SetFooter(std::function<void(Document&)> footer);

    // Closes the current page (footer) and begins a new one at the top left margin corner.
    void AddPage();

    // "Arial" and "Helvetica" (any case) name the core Helvetica faces; another family fails.
    void SetFont(std::string_view family, Style style, double sizePt);

    // Flowing text with line height h, starting at the current position: lines wrap at the last
    // blank that fits between the position and the right margin (less the cell inset on both
    // sides), a first word that does not fit the rest of a line that began right of the left
    // margin moves to the next line, a word longer than a whole line is broken where the line is
    // full, and a line break starts a new line at the left margin. The position ends just behind
    // the last piece, so the next text continues on its line.
    void Write(double h, std::string_view utf8);
    // One line of text in a box of width w (0: up to the right margin) and height h at the current
    // position, vertically centred and aligned inside the cell inset, optionally linked to an
    // address (no visible border); afterwards the position moves right by w.
    void Cell(double w, double h, std::string_view utf8, Align align = Align::Left, std::string_view link = {});

    // Moves to the left margin and to y from the top, or for a negative y, -y above the bottom edge.
    void SetY(double y);
    double GetX() const;
    double GetY() const;
    // The number of the current page, 1 for the first; 0 before any page.
    int PageNo() const;
    // The width of a text in the current font, as Write and Cell measure it.
    double StringWidth(std::string_view utf8) const;

    // The first failure so far, if any.
    const Error* Err() const;

    // Closes the last page (adding one to an empty document) and returns the whole file.
    std::expected<std::string, Error> Output();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qrv::platform::pdf
