// The links of README.md and docs/*.md in the source tree: every relative link names a file that
// exists, every #anchor a heading of the file it points into (as the repository's web view makes
// anchors of headings), and every file of docs/ is reachable from the README.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a markdown text outside fenced code blocks, each with inline code spans blanked
// (a link or heading shown as code is not one). Lines inside a fence come back empty, so that
// line numbers stay those of the file.
std::vector<std::string> proseLines(const std::string& markdown) {
    std::vector<std::string> lines;
    std::istringstream in(markdown);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && first < 4 && line.compare(first, 3, "```") == 0) {
            fenced = !fenced;
            lines.emplace_back();
            continue;
        }
        if (fenced) {
            lines.emplace_back();
            continue;
        }
        bool inCode = false;
        for (char& c : line) {
            if (c == '`') {
                inCode = !inCode;
            } else if (inCode) {
                c = ' ';
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// The anchor the web view gives a heading: lower case, every character but letters, digits,
// '-', '_' and spaces left out (bytes of UTF-8 letters kept), each space a '-'.
std::string slugOf(const std::string& heading) {
    std::string slug;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
            slug += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            slug += '-';
        }
    }
    return slug;
}

// Every anchor of a markdown text; a heading repeated gets "-1", "-2", ... after its first.
std::set<std::string> anchorsOf(const std::string& markdown) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    std::istringstream in(markdown);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (fenced) continue;
        size_t level = 0;
        while (level < line.size() && line[level] == '#') ++level;
        if (level == 0 || level > 6 || level >= line.size() || line[level] != ' ') continue;
        std::string text = line.substr(level + 1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '#')) text.pop_back();
        const std::string slug = slugOf(text);
        const int n = seen[slug]++;
        anchors.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
    }
    return anchors;
}

struct Link {
    int line = 0;
    std::string target;
};

// The target that starts at `at` of a line: up to white space, ')' or '>', an opening '<' left out.
std::string targetAt(const std::string& line, size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size() && line[at] == '<') ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != ')' && line[end] != '>') ++end;
    return line.substr(at, end - at);
}

// Inline links and images "[text](target)" and reference definitions "[label]: target".
std::vector<Link> linksOf(const std::string& markdown) {
    std::vector<Link> links;
    const std::vector<std::string> lines = proseLines(markdown);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const int number = static_cast<int>(i + 1);
        for (size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
            const std::string target = targetAt(line, at + 2);
            if (!target.empty()) links.push_back({number, target});
        }
        const size_t open = line.find_first_not_of(' ');
        if (open == std::string::npos || open > 3 || line[open] != '[') continue;
        const size_t close = line.find("]:", open);
        if (close == std::string::npos || line.find(']', open) != close) continue;
        const std::string target = targetAt(line, close + 2);
        if (!target.empty()) links.push_back({number, target});
    }
    return links;
}

bool isExternal(const std::string& target) {
    return target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0;
}

// Where a relative link of `from` leads (empty path: the same file).
fs::path resolve(const fs::path& from, const std::string& path) {
    return path.empty() ? from : (from.parent_path() / path).lexically_normal();
}

// The broken links of one markdown file: "<file>:<line>: <target>: <why>".
std::vector<std::string> brokenLinks(const fs::path& file) {
    std::vector<std::string> broken;
    for (const Link& link : linksOf(readFile(file))) {
        if (isExternal(link.target)) continue;
        const size_t hash = link.target.find('#');
        const std::string path = link.target.substr(0, hash);
        const fs::path to = resolve(file, path);
        const std::string where = file.string() + ":" + std::to_string(link.line) + ": " + link.target + ": ";
        if (!fs::exists(to)) {
            broken.push_back(where + "no such file");
            continue;
        }
        if (hash == std::string::npos) continue;
        const std::string anchor = link.target.substr(hash + 1);
        if (to.extension() != ".md" || fs::is_directory(to)) {
            broken.push_back(where + "an anchor into a file that has no headings");
        } else if (anchorsOf(readFile(to)).count(anchor) == 0) {
            broken.push_back(where + "no heading with that anchor");
        }
    }
    return broken;
}

std::vector<fs::path> documentationFiles() {
    const fs::path root = PELLAMAR_SOURCE_DIR;
    std::vector<fs::path> files{root / "README.md"};
    if (fs::is_directory(root / "docs")) {
        for (const auto& e : fs::directory_iterator(root / "docs")) {
            if (e.path().extension() == ".md") files.push_back(e.path());
        }
    }
    std::sort(files.begin() + 1, files.end());
    return files;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

TEST(DocumentationLinks, EveryLinkOfTheReadmeAndDocsNamesAnExistingFileAndHeading) {
    const std::vector<fs::path> files = documentationFiles();
    ASSERT_GT(files.size(), 1u) << "no docs/*.md beside README.md";
    std::vector<std::string> broken;
    size_t links = 0;
    for (const fs::path& f : files) {
        ASSERT_TRUE(fs::exists(f)) << f;
        links += linksOf(readFile(f)).size();
        for (auto& b : brokenLinks(f)) broken.push_back(std::move(b));
    }
    EXPECT_GE(links, files.size()) << "the files hold hardly any links: is the reading of links broken?";
    EXPECT_TRUE(broken.empty()) << joined(broken);
}

TEST(DocumentationLinks, EveryDocsFileIsLinkedFromTheReadme) {
    const std::vector<fs::path> files = documentationFiles();
    const fs::path readme = files.front();
    std::set<fs::path> linked;
    for (const Link& l : linksOf(readFile(readme))) {
        if (!isExternal(l.target)) linked.insert(resolve(readme, l.target.substr(0, l.target.find('#'))));
    }
    for (size_t i = 1; i < files.size(); ++i) {
        EXPECT_EQ(linked.count(files[i].lexically_normal()), 1u) << files[i] << " is not linked from README.md";
    }
}

TEST(DocumentationLinks, AnchorsAreTheHeadingsAsTheWebViewNamesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"Pellamar's command line", "pellamars-command-line"},
        {"Tests, CI and its figures", "tests-ci-and-its-figures"},
        {"DAVOZ: discovery and simulators", "davoz-discovery-and-simulators"},
        {"Physiology: patients, ranges and checks", "physiology-patients-ranges-and-checks"},
        {"`PELLAMAR_DB_HOST` and the_rest", "pellamar_db_host-and-the_rest"},
        {"CPR, QUD and Selvi", "cpr-qud-and-selvi"},
        {"Two  spaces", "two--spaces"},
    };
    for (const auto& [heading, slug] : cases) EXPECT_EQ(slugOf(heading), slug) << heading;
    const auto anchors = anchorsOf("# Top\n## Part\n```\n## Not a heading\n```\n## Part\n#NoSpace\n### Deep ##\n");
    EXPECT_EQ(anchors, (std::set<std::string>{"top", "part", "part-1", "deep"}));
}

// The checker on a small tree of its own: what it must find, and what it must let pass.
TEST(DocumentationLinks, TheCheckFindsMissingFilesAndAnchorsAndPassesTheRest) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("doclinks-" + std::to_string(::getpid()));
    fs::create_directories(dir / "docs");
    std::ofstream(dir / "docs" / "b.md") << "# B\n## Second part\n";
    std::ofstream(dir / "plain.txt") << "x\n";
    struct Case {
        const char* what;
        const char* text;
        const char* why;  // nullptr: no fault
    };
    const Case cases[] = {
        {"a file that exists", "see [b](docs/b.md)\n", nullptr},
        {"a heading of another file", "see [b](docs/b.md#second-part)\n", nullptr},
        {"a heading of this file", "# Here\nsee [h](#here)\n", nullptr},
        {"a reference definition", "[b]: docs/b.md#b\n", nullptr},
        {"a link with a title", "see [b](docs/b.md \"B\") and [c](<docs/b.md#b>)\n", nullptr},
        {"an address on the web", "see [w](https://example.org/none.md#x)\n", nullptr},
        {"a link shown as code", "run `[x](none.md)`\n```\n[y](none.md)\n```\n", nullptr},
        {"a missing file", "see [n](docs/none.md)\n", "no such file"},
        {"a misspelt file", "see [b](docs/B.md)\n", "no such file"},
        {"a missing heading", "see [b](docs/b.md#third-part)\n", "no heading with that anchor"},
        {"the second link of a line", "[b](docs/b.md), [n](none.md)\n", "none.md: no such file"},
        {"a missing heading of this file", "# Here\nsee [h](#there)\n", "no heading with that anchor"},
        {"an anchor into a text file", "see [p](plain.txt#x)\n", "an anchor into a file that has no headings"},
        {"a missing reference definition target", "[b]: docs/c.md\n", "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "README.md";
        std::ofstream(file) << c.text;
        const auto broken = brokenLinks(file);
        if (c.why == nullptr) {
            EXPECT_TRUE(broken.empty()) << joined(broken);
        } else {
            ASSERT_EQ(broken.size(), 1u) << joined(broken);
            EXPECT_NE(broken[0].find(c.why), std::string::npos) << broken[0];
        }
    }
    fs::remove_all(dir);
}

}  // namespace
