/*
 * Builds PDF pages through libharu from UTF-8 text. Callers work in millimetres from the top left
 * corner; text is turned into code page 1252 bytes, measured with cached glyph widths and drawn in
 * points from the bottom left. Write breaks text into lines and passes each to the same cell
 * routine that Cell uses, which also starts new pages. The first failure is kept and stops later
 * drawing, so callers may check once at the end. A page and a font must be set before text is
 * drawn, and Output closes the last page.
 */
#include "platform/pdf/pdf.h"

#include <hpdf.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace qrv::platform::pdf {

namespace {

constexpr double kPageWidthPt = 595.28;
constexpr double kPageHeightPt = 841.89;
// The default margin is 1 cm as 28.35 points; the cell inset is a tenth of it.
constexpr double kDefaultMargin = 28.35 / kPointsPerMM;
constexpr double kCellInset = kDefaultMargin / 10;

// Code page 1252 in 0x80..0x9F; 0 where the code page leaves a byte undefined.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The byte for rune r, or 0 when the code page lacks it.
unsigned char cp1252Byte(char32_t r) {
    // These ranges have the same numbers in Unicode and the code page: U+00E9 is byte 0xE9. The
    // rest needs the table, where U+20AC at index 0 gives 0x80.
    if (r < 0x80 || (r >= 0xA0 && r <= 0xFF)) return static_cast<unsigned char>(r);
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == r) return static_cast<unsigned char>(0x80 + i);
    return 0;
}

// Zero-width characters, variation selectors, the byte order mark and the soft hyphen: dropped,
// because a "?" in their place would show something the text does not.
bool invisibleFormat(char32_t r) {
    return (r >= 0x200B && r <= 0x200F) || r == 0x2060 || r == 0xFEFF || (r >= 0xFE00 && r <= 0xFE0F) ||
           (r >= 0xE0100 && r <= 0xE01EF) || r == 0x00AD;
}

// The no-break space U+00A0 is not listed, because the code page has a byte for it.
bool typographicSpace(char32_t r) { return (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000; }

// The en and em dash are not listed, because the code page has them and they keep their own
// glyphs.
bool typographicHyphen(char32_t r) { return r == 0x2010 || r == 0x2011 || r == 0x2212; }

// The core faces and the names libharu knows them by.
constexpr std::array<const char*, 3> kFaceNames = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"};

// The result indexes both kFaceNames and Impl::faces, so the order of the three must agree.
std::size_t faceIndex(Style s) {
    switch (s) {
        case Style::Bold: return 1;
        case Style::Italic: return 2;
        case Style::Regular: break;
    }
    return 0;
}

}  // namespace

// Each character yields at most one byte, so the result is never longer than the input and the
// reserved size is enough.
std::string ToCP1252(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F) {  // the common case, one byte as it is
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Both "\r\n" and a lone "\r" become one "\n"; left to the control branch below, "\r"
        // would turn into a space.
        if (b == '\r') {
            out += '\n';
            i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        std::size_t size = 1;
        const char32_t r = text::DecodeRune(s, i, size);
        i += size;
        if (r == 0xFFFD && size == 1) {
            out += '?';  // a byte that is not valid UTF-8
        } else if (r == '\n') {
            out += '\n';
        } else if (r < 0x20 || (r >= 0x7F && r < 0xA0)) {
            // Tabs and other control characters, which have no glyph, still separate words.
            out += ' ';
        } else if (invisibleFormat(r)) {
            // nothing to show
        } else if (typographicSpace(r)) {
            out += ' ';
        } else if (typographicHyphen(r)) {
            out += '-';
        } else if (const unsigned char c = cp1252Byte(r); c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '?';
        }
    }
    return out;
}

// All state of a document. libharu keeps the address of this object for its error callback, so it
// must stay in one place; Document holds it by pointer, and moving a Document does not move it.
struct Document::Impl {
    struct Face {
        HPDF_Font font = nullptr;
        std::array<int, 256> widths{};  // per byte, in thousandths of the font size
        bool ready = false;
    };

    HPDF_Doc doc = nullptr;
    // The first failure; once set it stays, and ok() is false from then on.
    std::optional<Error> err;

    HPDF_Page page = nullptr;
    int pageNo = 0;
    bool closed = false;

    double lMargin = kDefaultMargin, tMargin = kDefaultMargin, rMargin = kDefaultMargin;
    double cMargin = kCellInset;
    bool autoBreak = true;
    double bMargin = 2 * kDefaultMargin;
    // The top left corner of the next cell, in millimetres from the top left of the page.
    double x = kDefaultMargin, y = kDefaultMargin;

    std::function<void(Document&)> footer;
    bool inFooter = false;

    std::array<Face, 3> faces;
    bool fontSet = false;
    // The selected font: face, sizePt and sizeMM mean something only while fontSet is true, and
    // sizeMM is sizePt in millimetres.
    std::size_t face = 0;
    double sizePt = 0;
    double sizeMM = 0;

    // What the current page's text object has selected.
    bool inText = false;
    HPDF_Font pageFont = nullptr;
    double pageSizePt = 0;

    // libharu reports every failed call here; it must not throw, so it only keeps the first.
    static void onError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* data) noexcept {
        auto* self = static_cast<Impl*>(data);
        // Reaching the end of the stream is how reading the finished document ends, not a failure.
        if (errorNo == HPDF_STREAM_EOF || self->err) return;
        self->err = Error{fmt::format("PDF writer error 0x{:04X} (detail {})", static_cast<unsigned>(errorNo),
                                      static_cast<unsigned>(detailNo))};
    }

    Impl() {
        doc = HPDF_New(&Impl::onError, this);
        if (doc == nullptr) {
            fail("PDF writer: cannot create a document");
            return;
        }
        HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
    }

    ~Impl() {
        if (doc != nullptr) HPDF_Free(doc);
    }

    void fail(std::string message) {
        if (!err) err = Error{std::move(message)};
    }

    bool ok() const { return !err; }

    // Loads a face on first use and measures every byte from 1 to 255 once, so that later
    // measuring is only a table lookup. Returns null with the error recorded when the font cannot
    // be had.
    Face* loadFace(std::size_t index) {
        Face& f = faces[index];
        if (f.ready) return &f;
        f.font = HPDF_GetFont(doc, kFaceNames[index], "WinAnsiEncoding");
        if (f.font == nullptr) {
            fail(fmt::format("PDF writer: font {} not available", kFaceNames[index]));
            return nullptr;
        }
        for (int b = 1; b < 256; ++b) {
            const auto c = static_cast<HPDF_BYTE>(b);
            f.widths[b] = static_cast<int>(HPDF_Font_TextWidth(f.font, &c, 1).width);
        }
        // A failed measurement shows up only through onError, so a face counts as ready only if no
        // error is recorded.
        f.ready = ok();
        return f.ready ? &f : nullptr;
    }

    // Thousandths of the font size.
    long long units(std::string_view s) const {
        const auto& w = faces[face].widths;
        long long l = 0;
        for (unsigned char c : s) l += w[c];
        return l;
    }

    // In millimetres: 2500 units at a font size of 4 mm are 2500 * 4 / 1000 = 10 mm.
    double width(std::string_view s) const { return static_cast<double>(units(s)) * sizeMM / 1000; }

    double pageBreakTrigger() const { return kPageHeight - bMargin; }

    // Bytes the chosen face has no glyph for show as "?".
    void replaceMissing(std::string& s) const {
        const auto& w = faces[face].widths;
        for (char& c : s) {
            const auto b = static_cast<unsigned char>(c);
            // Bytes below 0x20 are left alone, so that the line breaks write() looks for survive.
            if (b >= 0x20 && w[b] == 0) c = '?';
        }
    }

    // Runs the footer on the page and ends its text object. A page break can come in the middle of
    // a write(), so the font the footer chose is undone afterwards; the position is not, as
    // addPage sets it anew.
    void closePage(Document& d) {
        if (page == nullptr) return;
        if (footer) {
            const bool wasSet = fontSet;
            const std::size_t f = face;
            const double pt = sizePt;
            inFooter = true;
            footer(d);
            inFooter = false;
            fontSet = wasSet;
            face = f;
            sizePt = pt;
            sizeMM = pt / kPointsPerMM;
        }
        if (inText) HPDF_Page_EndText(page);
        inText = false;
    }

    void addPage(Document& d) {
        if (!ok()) return;
        // Closing the page runs the footer, so a footer that could add a page would call itself
        // without end.
        if (inFooter) {
            fail("PDF writer: the footer cannot add a page");
            return;
        }
        if (closed) {
            fail("PDF writer: the document is already written");
            return;
        }
        // Must come before the new page exists, because the footer draws on whatever page is
        // current.
        closePage(d);
        if (!ok()) return;
        page = HPDF_AddPage(doc);
        if (page == nullptr) {
            fail("PDF writer: cannot add a page");
            return;
        }
        HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(kPageWidthPt));
        HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(kPageHeightPt));
        ++pageNo;
        // A new page has no font selected. Without forgetting the old one, show() would skip
        // selecting it here.
        pageFont = nullptr;
        pageSizePt = 0;
        x = lMargin;
        y = tMargin;
    }

    // Draws encoded text with its baseline at the given height. The text object is opened at the
    // first text of a page and stays open until closePage, and the font is written only when it
    // differs from the page's last one.
    void show(double xMM, double baselineMM, const std::string& s) {
        if (!inText) {
            if (HPDF_Page_BeginText(page) != HPDF_OK) return;
            inText = true;
        }
        const Face& f = faces[face];
        if (pageFont != f.font || pageSizePt != sizePt) {
            if (HPDF_Page_SetFontAndSize(page, f.font, static_cast<HPDF_REAL>(sizePt)) != HPDF_OK) return;
            pageFont = f.font;
            pageSizePt = sizePt;
        }
        // PDF counts y upwards from the bottom edge: a baseline 10 mm down is at about 841.89 -
        // 28.35 = 813.54 points.
        HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(xMM * kPointsPerMM),
                          static_cast<HPDF_REAL>(kPageHeightPt - baselineMM * kPointsPerMM), s.c_str());
    }

    void link(double xMM, double yMM, double wMM, double hMM, std::string_view address) {
        const std::string uri(address);
        HPDF_Rect rect;
        rect.left = static_cast<HPDF_REAL>(xMM * kPointsPerMM);
        rect.right = static_cast<HPDF_REAL>((xMM + wMM) * kPointsPerMM);
        // The upper edge has the larger value, since y is counted from the bottom here.
        rect.top = static_cast<HPDF_REAL>(kPageHeightPt - yMM * kPointsPerMM);
        rect.bottom = static_cast<HPDF_REAL>(kPageHeightPt - (yMM + hMM) * kPointsPerMM);
        HPDF_Annotation a = HPDF_Page_CreateURILinkAnnot(page, rect, uri.c_str());
        // A border of width 0 keeps viewers from drawing a frame around the link.
        if (a != nullptr) HPDF_LinkAnnot_SetBorderStyle(a, 0, 0, 0);
    }

    // Where the position goes after a cell: Right moves x by the width, Below moves y by the
    // height and leaves x.
    enum class After { Right, Below };

    // A cell of already encoded text s.
    void cell(Document& d, double w, double h, const std::string& s, Align align, std::string_view address,
              After after) {
        if (!ok()) return;
        if (page == nullptr) {
            fail("PDF writer: no page has been added");
            return;
        }
        if (!s.empty() && !fontSet) {
            fail("PDF writer: no font has been selected");
            return;
        }
        // With the trigger at 277 mm and h = 5, a cell at y = 270 stays and one at 273 moves to a
        // new page. The footer is exempt because it draws below the trigger. addPage resets x, so
        // the column is put back.
        if (autoBreak && !inFooter && y + h > pageBreakTrigger()) {
            const double keepX = x;
            addPage(d);
            if (!ok()) return;
            x = keepX;
        }
        // Width 0 means up to the right margin, counted from the current x.
        if (w == 0) w = kPageWidth - rMargin - x;
        if (!s.empty()) {
            // For a cell 50 mm wide, text of 20 mm and an inset of 1 mm, the text starts at 1 for
            // left, 15 for centre and 29 for right.
            const double sw = width(s);
            double dx = cMargin;
            if (align == Align::Center) dx = (w - sw) / 2;
            else if (align == Align::Right) dx = w - cMargin - sw;
            // The baseline lies 0.3 of the font size below the middle of the cell: with h = 10 and
            // a 4 mm font, 6.2 mm below its top. The link area is one font size high around the
            // same middle, from 3 to 7 mm.
            show(x + dx, y + 0.5 * h + 0.3 * sizeMM, s);
            if (!address.empty()) link(x + dx, y + 0.5 * h - 0.5 * sizeMM, sw, sizeMM, address);
        }
        if (after == After::Right) x += w;
        else y += h;
    }

    // Flows text from the current position, breaking at line breaks and spaces. Bytes j to i are
    // the line being gathered and l is its width in font units. Full lines go out as cells that
    // move down; the rest goes out as a cell that moves right, so the next call continues on the
    // same line.
    void write(Document& d, double h, std::string_view utf8) {
        if (!ok()) return;
        if (!fontSet) {
            fail("PDF writer: no font has been selected");
            return;
        }
        std::string s = ToCP1252(utf8);
        replaceMissing(s);
        const auto& cw = faces[face].widths;
        double w = kPageWidth - rMargin - x;
        // The usable width in font units, so the loop only adds integers: w = 190, insets of 1 and
        // a 4 mm font give 188 * 1000 / 4 = 47000.
        double wmax = (w - 2 * cMargin) * 1000 / sizeMM;
        const std::size_t nb = s.size();
        std::size_t i = 0, j = 0;
        constexpr std::size_t kNoSpace = std::string::npos;
        std::size_t sep = kNoSpace;  // the last space of the line so far
        double l = 0;
        bool firstLine = true;
        std::string piece;
        auto emit = [&](std::size_t from, std::size_t to) {
            piece.assign(s, from, to - from);
            cell(d, w, h, piece, Align::Left, {}, After::Below);
        };
        // Only the first line may start away from the left margin. Cells placed Below leave x as
        // it is, so moving it once is enough for all later lines.
        auto nextLine = [&] {
            if (firstLine) {
                x = lMargin;
                w = kPageWidth - rMargin - x;
                wmax = (w - 2 * cMargin) * 1000 / sizeMM;
                firstLine = false;
            }
        };
        while (i < nb && ok()) {
            const auto c = static_cast<unsigned char>(s[i]);
            // The break itself is not drawn. Two in a row emit an empty cell, which still moves y
            // down one line.
            if (c == '\n') {
                emit(j, i);
                ++i;
                sep = kNoSpace;
                j = i;
                l = 0;
                nextLine();
                continue;
            }
            // Noted before the width is tested, so a space that itself overflows the line can
            // serve as the break.
            if (c == ' ') sep = i;
            l += cw[c];
            if (l <= wmax) {
                ++i;
                continue;
            }
            if (sep == kNoSpace) {
                // This cannot repeat for the same word, since x is at the left margin afterwards;
                // a word too long even for a full line is then cut at byte i.
                if (x > lMargin) {
                    // The word does not fit the rest of this line: it starts the next one.
                    x = lMargin;
                    y += h;
                    w = kPageWidth - rMargin - x;
                    wmax = (w - 2 * cMargin) * 1000 / sizeMM;
                    firstLine = false;
                    // Measure the word again against the full line.
                    i = j;
                    l = 0;
                    continue;
                }
                if (i == j) ++i;  // a single character wider than the line still goes somewhere
                emit(j, i);
            } else {
                // The space at the break is dropped and scanning goes back to just after it: if
                // "aaa bbb" overflows at byte 5, bytes 0 to 2 are drawn and the next line starts
                // at byte 4.
                emit(j, sep);
                i = sep + 1;
            }
            sep = kNoSpace;
            j = i;
            l = 0;
            nextLine();
        }
        // Nothing is left over when the text ends in a line break; the position is then already at
        // the start of the next line.
        if (ok() && i != j) {
            piece.assign(s, j);
            cell(d, static_cast<double>(units(piece)) * sizeMM / 1000, h, piece, Align::Left, {}, After::Right);
        }
    }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as deleting it through the pointer requires.
Document::~Document() = default;
// The source is left without an Impl, which the other methods use unchecked, so it may only be
// destroyed or assigned to.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

void Document::SetMargins(double left, double top, double right) {
    // The isfinite tests are needed because NaN makes every comparison false and would pass the
    // others.
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || left < 0 || top < 0 || right < 0 ||
        left + right >= kPageWidth) {
        impl_->fail("PDF writer: invalid margins");
        return;
    }
    impl_->lMargin = left;
    impl_->tMargin = top;
    impl_->rMargin = right;
    // On a page already begun the position stays; the new left and top margins then set it from
    // the next page on.
    if (impl_->page == nullptr) {
        impl_->x = left;
        impl_->y = top;
    }
}

void Document::SetAutoPageBreak(bool on, double bottom) {
    // A bottom margin as high as the page would put the break trigger at or above the top edge.
    if (!std::isfinite(bottom) || bottom < 0 || bottom >= kPageHeight) {
        impl_->fail("PDF writer: invalid bottom margin");
        return;
    }
    impl_->autoBreak = on;
    impl_->bMargin = bottom;
}

// The footer runs whenever a page is closed, the last one in Output included. It may change the
// font freely but fails the document if it adds a page.
void Document::SetFooter(std::function<void(Document&)> footer) { impl_->footer = std::move(footer); }

void Document::AddPage() { impl_->addPage(*this); }

// Arial and Helvetica, in any letter case, both select the Helvetica faces. The selection changes
// only after every check has passed, and reaches the page with the next text drawn.
void Document::SetFont(std::string_view family, Style style, double sizePt) {
    if (!impl_->ok()) return;
    if (!text::EqualFoldASCII(family, "Arial") && !text::EqualFoldASCII(family, "Helvetica")) {
        impl_->fail(fmt::format("PDF writer: unknown font family {}", text::Quote(family)));
        return;
    }
    if (!std::isfinite(sizePt) || sizePt <= 0 || sizePt > 1000) {
        impl_->fail("PDF writer: invalid font size");
        return;
    }
    const std::size_t index = faceIndex(style);
    if (impl_->loadFace(index) == nullptr) return;
    impl_->face = index;
    impl_->sizePt = sizePt;
    impl_->sizeMM = sizePt / kPointsPerMM;
    impl_->fontSet = true;
}

void Document::Write(double h, std::string_view utf8) { impl_->write(*this, h, utf8); }

void Document::Cell(double w, double h, std::string_view utf8, Align align, std::string_view link) {
    if (!impl_->ok()) return;
    std::string s = ToCP1252(utf8);
    // Without a font all widths may still be 0, which would turn every character into "?"; cell()
    // reports the absent font instead.
    if (impl_->fontSet) impl_->replaceMissing(s);
    impl_->cell(*this, w, h, s, align, link, Impl::After::Right);
}

void Document::SetY(double y) {
    impl_->x = impl_->lMargin;
    // A negative y counts from the bottom edge: -15 on a page 297 mm high is 282. x goes back to
    // the left margin in either case.
    impl_->y = y >= 0 ? y : kPageHeight + y;
}

double Document::GetX() const { return impl_->x; }
double Document::GetY() const { return impl_->y; }
int Document::PageNo() const { return impl_->pageNo; }

// Converts the text just as drawing does, so the result in millimetres matches what Cell will
// draw; 0 while no font is selected.
double Document::StringWidth(std::string_view utf8) const {
    if (!impl_->fontSet) return 0;
    std::string s = ToCP1252(utf8);
    impl_->replaceMissing(s);
    return impl_->width(s);
}

// The pointer leads into the document's own state and must not outlive it.
const Error* Document::Err() const { return impl_->err ? &*impl_->err : nullptr; }

// Finishes the document and returns its bytes. The finishing step runs once: closed makes later
// addPage calls fail and lets a repeated Output go straight to saving.
std::expected<std::string, Error> Document::Output() {
    Impl& m = *impl_;
    if (!m.closed && m.ok()) {
        // A document nobody added a page to still gets one, with the footer if one is set.
        if (m.page == nullptr) m.addPage(*this);
        m.closePage(*this);
        m.closed = true;
    }
    if (!m.ok()) return std::unexpected(*m.err);
    if (HPDF_SaveToStream(m.doc) != HPDF_OK || !m.ok())
        return std::unexpected(m.err ? *m.err : Error{"PDF writer: cannot write the document"});
    const HPDF_UINT32 size = HPDF_GetStreamSize(m.doc);
    std::string out(size, '\0');
    HPDF_UINT32 got = 0;
    while (got < size) {
        // n goes in as the space left and comes back as the bytes read, which may be fewer, hence
        // the loop.
        HPDF_UINT32 n = size - got;
        const HPDF_STATUS st = HPDF_ReadFromStream(m.doc, reinterpret_cast<HPDF_BYTE*>(out.data() + got), &n);
        got += n;
        if (st == HPDF_STREAM_EOF || n == 0) break;
        if (st != HPDF_OK) break;
    }
    if (!m.ok()) return std::unexpected(*m.err);
    // A short read becomes an error, so a caller never gets part of a document as if it were
    // whole.
    if (got != size) return std::unexpected(Error{"PDF writer: the document was cut short"});
    HPDF_ResetStream(m.doc);
    return out;
}

}  // namespace qrv::platform::pdf
