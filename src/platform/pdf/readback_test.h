// Reads produced PDF files back the way a viewer would: their text per page (pdftotext), the
// position of every word, the links (pdfinfo) and qpdf's structural check. For tests only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrv::platform::pdf::readback {

struct Word {
    int page = 0;                                   // from 1
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;  // in points from the top left corner
    std::string text;
};

struct Link {
    int page = 0;
    std::string url;
};

struct File {
    int pages = 0;
    std::string pageSize;                // as pdfinfo prints it
    std::vector<std::string> pageTexts;  // pdftotext, one entry per page
    std::string text;                    // all pages
    std::vector<Word> words;
    std::vector<Link> links;
    bool checkOk = false;  // qpdf --check passed without warnings
    std::string check;     // its output
};

// Runs a command, returns its standard output and sets status to its exit status.
inline std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run " + command);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string unescapeXML(std::string s) {
    static const std::vector<std::pair<std::string, std::string>> entities = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
            s.replace(pos, from.size(), to);
    }
    return s;
}

// Everything the tests look at, of the file whose bytes are given. The text is in UTF-8.
inline File Read(const std::string& bytes) {
    char name[] = "/tmp/qrv-pdf-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    const std::string path = name;
    {
        std::ofstream f(path, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    File r;
    int status = 0;

    const std::string info = run("pdfinfo '" + path + "' 2>&1", status);
    std::smatch m;
    if (std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) r.pages = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Page size:\\s+([^\\n]+)"))) r.pageSize = m[1];

    r.text = run("pdftotext -enc UTF-8 '" + path + "' - 2>&1", status);
    std::size_t start = 0;
    for (std::size_t ff; (ff = r.text.find('\f', start)) != std::string::npos; start = ff + 1)
        r.pageTexts.push_back(r.text.substr(start, ff - start));

    const std::string html = run("pdftotext -enc UTF-8 -bbox '" + path + "' - 2>&1", status);
    static const std::regex wordRe(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    int page = 0;
    for (std::size_t pos = 0; pos < html.size();) {
        const std::size_t nextPage = html.find("<page ", pos);
        const std::size_t nextWord = html.find("<word ", pos);
        if (nextWord == std::string::npos) break;
        if (nextPage != std::string::npos && nextPage < nextWord) {
            ++page;
            pos = nextPage + 1;
            continue;
        }
        const std::size_t end = html.find("</word>", nextWord);
        const std::string one = html.substr(nextWord, end + 7 - nextWord);
        if (std::regex_match(one, m, wordRe))
            r.words.push_back(
                Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), unescapeXML(m[5])});
        pos = end + 7;
    }

    const std::string urls = run("pdfinfo -url '" + path + "' 2>&1", status);
    static const std::regex urlRe("^\\s*(\\d+)\\s+Annotation\\s+(\\S+)\\s*$");
    std::size_t lineStart = 0;
    for (std::size_t nl; (nl = urls.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1) {
        const std::string line = urls.substr(lineStart, nl - lineStart);
        if (std::regex_match(line, m, urlRe)) r.links.push_back(Link{std::stoi(m[1]), m[2]});
    }

    r.check = run("qpdf --check '" + path + "' 2>&1", status);
    r.checkOk = status == 0 && r.check.find("No syntax or stream encoding errors found") != std::string::npos;

    std::remove(path.c_str());
    return r;
}

// Points to millimetres.
inline double MM(double points) { return points * 25.4 / 72.0; }

}  // namespace qrv::platform::pdf::readback
