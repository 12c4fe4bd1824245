#include "web/templates/templates.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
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
        if (!added)
            panic(fmt::format("Failed to combine templates {} and {} because {}", describe(*a), describe(b),
                              added.error().message));
    }
    return *a;
}

tmpl::Template copyOf(const tmpl::Template& t) {
    auto copy = t.Clone();
    if (!copy) panic(copy.error().message);
    return *copy;
}

// The key of a function map for the cache of combined sets: the names and the plain functions
// they call. Nothing when a function is not a plain function (a lambda or a bound object), as
// such functions cannot be told apart.
using PlainFunc = std::expected<tmpl::Value, tmpl::Error> (*)(std::span<const tmpl::Value>);
std::optional<std::string> funcsKey(const tmpl::FuncMap& funcs) {
    std::string key;
    for (const auto& [name, fn] : funcs) {
        const PlainFunc* target = fn.template target<PlainFunc>();
        if (target == nullptr || *target == nullptr) return std::nullopt;
        key += fmt::format("{}={};", name, reinterpret_cast<std::uintptr_t>(*target));
    }
    return key;
}

// Combined sets by the steps that built them; written once per key, never changed or removed.
// Handed out only as copies, which share the escaped form of the cached set until they change,
// so each set is escaped once per process rather than once per page.
std::mutex combinedLock;
std::map<std::string, tmpl::Template, std::less<>>& combinedCache() {
    static std::map<std::string, tmpl::Template, std::less<>> c;
    return c;
}

// One step of building a set from nothing: functions added to the set, or files appended onto
// a base holding the function map as it was at that moment.
struct Step {
    bool funcs = false;
    tmpl::FuncMap map;
    std::vector<std::string> names;
};

tmpl::Template build(const std::vector<Step>& steps) {
    tmpl::Template set = tmpl::New("");
    for (const Step& s : steps) {
        if (s.funcs) {
            set.Funcs(s.map);
            continue;
        }
        std::optional<tmpl::Template> base;
        if (!s.map.empty()) {
            base = tmpl::New("");
            base->Funcs(s.map);
        }
        tmpl::Template added = templates::Append(base ? &*base : nullptr, s.names);
        set = combine(set, added);
    }
    return set;
}

// The state a value shares with the values Append and Funcs return (they share one set). While
// it only records steps from an empty set, the set is built once per distinct list of steps and
// taken from the cache; once a caller holds a template of it (Lookup), or a step cannot be keyed,
// the set is its own and changes in place.
struct State {
    std::vector<Step> steps;
    std::string key;
    bool keyed = true;
    std::optional<tmpl::Template> own;

    tmpl::Template& materialise() {
        if (!own) own = copyOf(keyed ? cached() : build(steps));
        return *own;
    }

    tmpl::Template cached() const {
        {
            std::lock_guard guard(combinedLock);
            auto& c = combinedCache();
            if (auto it = c.find(key); it != c.end()) return it->second;
        }
        tmpl::Template set = build(steps);  // throws on a missing or broken file: nothing cached
        std::lock_guard guard(combinedLock);
        return combinedCache().try_emplace(key, std::move(set)).first->second;
    }
};

class loadedTemplateImpl final : public LoadedTemplate, public std::enable_shared_from_this<loadedTemplateImpl> {
public:
    loadedTemplateImpl(std::shared_ptr<State> state, std::shared_ptr<tmpl::FuncMap> funcs)
        : state_(std::move(state)), funcs_(std::move(funcs)) {}

    std::shared_ptr<LoadedTemplate> Append(const std::vector<std::string>& names) override {
        State& s = *state_;
        if (s.own) {
            std::optional<tmpl::Template> base;
            if (!funcs_->empty()) {
                base = tmpl::New("");
                base->Funcs(*funcs_);
            }
            tmpl::Template added = templates::Append(base ? &*base : nullptr, names);
            s.own = combine(*s.own, added);
        } else {
            record(Step{false, *funcs_, names});
        }
        return std::make_shared<loadedTemplateImpl>(state_, funcs_);
    }

    std::shared_ptr<LoadedTemplate> Clone() override {
        auto copy = std::make_shared<State>();
        if (state_->own) {
            copy->own = copyOf(*state_->own);
        } else {
            copy->steps = state_->steps;
            copy->key = state_->key;
            copy->keyed = state_->keyed;
        }
        return std::make_shared<loadedTemplateImpl>(std::move(copy), funcs_);
    }

    std::shared_ptr<LoadedTemplate> Funcs(const tmpl::FuncMap& funcs) override {
        for (const auto& [name, fn] : funcs) (*funcs_)[name] = fn;  // merge: later wins
        if (state_->own) state_->own->Funcs(funcs);
        else record(Step{true, funcs, {}});
        return std::make_shared<loadedTemplateImpl>(state_, funcs_);
    }

    tmpl::Template Get() override {
        if (state_->own) return copyOf(*state_->own);
        return copyOf(state_->keyed ? state_->cached() : build(state_->steps));
    }

    std::shared_ptr<LoadedTemplate> Lookup(std::string_view name) override {
        auto found = state_->materialise().Lookup(name);
        if (!found) return nullptr;
        auto state = std::make_shared<State>();
        state->own = *found;
        return std::make_shared<loadedTemplateImpl>(std::move(state), funcs_);
    }

private:
    void record(Step step) {
        State& s = *state_;
        if (s.keyed) {
            auto fk = funcsKey(step.map);
            if (!fk) {
                s.keyed = false;
            } else {
                s.key += step.funcs ? "F" : "A";
                s.key += *fk;
                for (const auto& n : step.names) {
                    s.key += '\n';
                    s.key += n;
                }
                s.key += '\0';
            }
        }
        s.steps.push_back(std::move(step));
    }

    std::shared_ptr<State> state_;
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
    auto state = std::make_shared<State>();
    // A set named after its first file is built now (and fails now); an empty one is recorded
    // step by step and built on its first use.
    if (!names.empty()) state->own = Get(names);
    return std::make_shared<loadedTemplateImpl>(std::move(state), std::make_shared<tmpl::FuncMap>());
}

}  // namespace qrv::web::templates
