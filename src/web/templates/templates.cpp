#include "web/templates/templates.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "config/config.h"

namespace qrv::web::templates {
namespace {

namespace tmpl = qrv::platform::tmpl;

std::string configBasePath() { return config::GetBasePath(); }

std::atomic<BasePathSource> basePathSource{&configBasePath};

// Parsed sets by template name; written once per name, never changed or removed.
std::mutex lock;
std::map<std::string, tmpl::Template, std::less<>>& cache() {
    static std::map<std::string, tmpl::Template, std::less<>> c;
    return c;
}

[[noreturn]] void panic(std::string text) { throw std::runtime_error(std::move(text)); }

// A detailed print of a set for failure texts.
std::string describe(const tmpl::Template& t) {
    return fmt::format("&Template{{name: \"{}\"{}}}", t.Name(), t.DefinedTemplates());
}

std::string readFile(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) panic(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::string text;
    char buffer[16384];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
    if (std::ferror(f.get())) panic(fmt::format("read {}: {}", path, std::strerror(errno)));
    return text;
}

tmpl::Template parseSingleTemplate(const tmpl::Template* base, const std::string& name) {
    std::lock_guard guard(lock);
    auto& c = cache();
    if (auto it = c.find(name); it != c.end()) return it->second;

    std::string text = readFile(getTemplateFile(name));
    std::string mainName = MainTemplateName(name);
    std::optional<tmpl::Template> set;
    if (base == nullptr) {
        set = tmpl::New(mainName);
    } else {
        auto copy = base->Clone();
        if (!copy) panic(copy.error().message);
        // The file's main template stands beside the base's own, and the cached set is handed
        // out under its name: whoever parses a file first, its set executes as the file.
        set = copy->New(mainName);
    }
    auto parsed = set->Parse(text);
    if (!parsed) panic(parsed.error().message);
    c.emplace(name, *set);
    return *set;
}

tmpl::Template combine(std::optional<tmpl::Template> a, const tmpl::Template& b) {
    if (!a) return b;
    for (const auto& t : b.Templates()) {
        if (!t.HasContent()) continue;
        auto added = a->AddParseTree(t.Name(), t);
        if (!added) panic(fmt::format("Failed to combine templates {} and {} because {}", describe(*a), describe(b),
                                      added.error().message));
    }
    return *a;
}

tmpl::Template copyOf(const tmpl::Template& t) {
    auto copy = t.Clone();
    if (!copy) panic(copy.error().message);
    return *copy;
}

class loadedTemplateImpl final : public LoadedTemplate, public std::enable_shared_from_this<loadedTemplateImpl> {
public:
    loadedTemplateImpl(tmpl::Template set, std::shared_ptr<tmpl::FuncMap> funcs)
        : tmpl_(std::move(set)), funcs_(std::move(funcs)) {}

    std::shared_ptr<LoadedTemplate> Append(const std::vector<std::string>& names) override {
        std::optional<tmpl::Template> base;
        if (!funcs_->empty()) {
            base = tmpl::New("");
            base->Funcs(*funcs_);
        }
        tmpl::Template added = templates::Append(base ? &*base : nullptr, names);
        tmpl_ = combine(tmpl_, added);
        return std::make_shared<loadedTemplateImpl>(tmpl_, funcs_);
    }

    std::shared_ptr<LoadedTemplate> Clone() override {
        return std::make_shared<loadedTemplateImpl>(copyOf(tmpl_), funcs_);
    }

    std::shared_ptr<LoadedTemplate> Funcs(const tmpl::FuncMap& funcs) override {
        for (const auto& [name, fn] : funcs) (*funcs_)[name] = fn;  // merge: later wins
        tmpl_.Funcs(funcs);
        return std::make_shared<loadedTemplateImpl>(tmpl_, funcs_);
    }

    tmpl::Template Get() override { return copyOf(tmpl_); }

    std::shared_ptr<LoadedTemplate> Lookup(std::string_view name) override {
        auto found = tmpl_.Lookup(name);
        if (!found) return nullptr;
        return std::make_shared<loadedTemplateImpl>(*found, funcs_);
    }

private:
    tmpl::Template tmpl_;
    std::shared_ptr<tmpl::FuncMap> funcs_;
};

}  // namespace

std::string MainTemplateName(std::string_view name) {
    auto slash = name.find_last_of('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)) + ".tmpl";
}

void SetBasePathSource(BasePathSource source) { basePathSource = source ? source : &configBasePath; }

std::string getTemplateFile(std::string_view name) {
    std::filesystem::path p(basePathSource.load()());
    p /= "templates";
    p /= std::string(name) + ".tmpl";
    return p.string();
}

tmpl::Template Append(const tmpl::Template* base, const std::vector<std::string>& names) {
    if (names.empty()) return base ? *base : tmpl::New("");
    tmpl::Template result = copyOf(parseSingleTemplate(base, names.front()));
    for (std::size_t i = 1; i < names.size(); ++i) result = combine(result, parseSingleTemplate(base, names[i]));
    return result;
}

tmpl::Template Get(const std::vector<std::string>& names) { return Append(nullptr, names); }

std::shared_ptr<LoadedTemplate> Load(const std::vector<std::string>& names) {
    return std::make_shared<loadedTemplateImpl>(Get(names), std::make_shared<tmpl::FuncMap>());
}

}  // namespace qrv::web::templates
