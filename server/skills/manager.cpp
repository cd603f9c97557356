/*
 * Turns skill files and plugin skills into prompt text and tool answers. Scan runs from Load, from
 * the poll loop and after Enable, Disable and SetWorkspaceDir; it reads both sources, lets
 * ReconcileScoped bring the stored records in line, then publishes the active skills in cache_.
 * The prompt blocks, GetSkill and the use_skill executor read that snapshot, so a status change
 * reaches them once a scan has followed it. Settings are swapped as whole objects in cfg_ in the
 * same way. Scan locks mu_, which is not recursive, so its callers must not hold it.
 */
#include "server/skills/manager.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "lib/runtime/gotext.h"

namespace ostrel::skills {
namespace {

constexpr std::string_view kDefaultSkillsDir = ".skills";
constexpr std::chrono::nanoseconds kDefaultScanInterval = std::chrono::seconds(30);
constexpr int64_t kDefaultMaxChars = 32000;
constexpr std::string_view kAlwaysActiveHeading = "## Skills (Always Active)\n";

const Sentinel kErrNoSkillsLoaded{"skills: no skills loaded"};

// The two times are separate so that a known skill keeps its first discovery time while updated_at
// moves; a new skill gets the same instant for both.
SkillRecord RecordFor(const SkillDef& s, const std::string& scope, std::string status,
                      TimePoint discovered, TimePoint now) {
  return SkillRecord{.workspace_dir = scope,
                     .name = s.name,
                     .path = s.path,
                     .description = s.description,
                     .content_hash = s.content_hash,
                     .file_size = s.file_size,
                     .always_active = s.always_active,
                     .status = std::move(status),
                     .source = s.source,
                     .plugin_name = s.plugin_name,
                     .discovered_at = discovered,
                     .updated_at = now};
}

// A bare bar would end the Markdown table cell early, so "Deep | wide" is written as "Deep \|
// wide".
std::string EscapeBars(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Comparing position by position is enough because Scan sorts both lists by name.
bool SameActiveList(const std::vector<SkillDef>& a, const std::vector<SkillDef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].content_hash != b[i].content_hash) return false;
  }
  return true;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The Go name of a decoded JSON value's type, for the tool's type error.
std::string GoTypeName(const nlohmann::json& v) {
  // Integers also answer "float64", since Go decodes a JSON number into an interface value as
  // float64; the argument 3 is therefore reported as float64.
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "float64";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    case nlohmann::json::value_t::null: return "<nil>";
    default: return "string";
  }
}

}  // namespace

Manager::Manager(SkillStore& store, std::string workspace_dir, ConfigProvider& cfg,
                 log::Logger logger)
    : store_(store),
      log_(logger.Component("skills-manager")),
      workspace_dir_(std::move(workspace_dir)),
      cfg_(ReadSettings(cfg)),
      loop_([this] { return cfg_.load()->scan_interval; },
            [this](const Context& ctx) {
              // Both lambdas use cfg_ and the lock through this, which works because loop_ is
              // declared after those members. A failed scan is only logged, and readers keep the
              // earlier snapshot.
              if (Result<ScanResult> r = Scan(ctx); !r)
                log_.Warn("periodic skill scan failed", {{"error", r.error()}});
            }) {}

Manager::~Manager() { Close(); }

// Zero values stand for "not set", so empty strings and numbers at or below zero fall back to the
// defaults: an interval of 0 or -5 s becomes 30 s. The result is a new object, so a reader holding
// the former one is undisturbed.
std::shared_ptr<const Manager::Settings> Manager::ReadSettings(ConfigProvider& cfg) {
  auto s = std::make_shared<Settings>();
  s->skills_dir = cfg.GetString("skills.dir");
  if (s->skills_dir.empty()) s->skills_dir = std::string(kDefaultSkillsDir);
  s->mode = cfg.GetString("skills.mode");
  if (s->mode.empty()) s->mode = std::string(kModeControlled);
  s->scan_interval = cfg.GetDuration("skills.scan_interval");
  if (s->scan_interval <= std::chrono::nanoseconds::zero()) s->scan_interval = kDefaultScanInterval;
  s->max_chars = cfg.GetInt("skills.max_total_chars");
  if (s->max_chars <= 0) s->max_chars = kDefaultMaxChars;
  return s;
}

void Manager::SetPluginProvider(PluginSkillProvider* provider) {
  std::lock_guard lock{mu_};
  plugin_provider_ = provider;
}

// Returns a copy so that the caller can go on to the store without holding mu_.
std::string Manager::CurrentWorkspaceDir() {
  std::lock_guard lock{mu_};
  return workspace_dir_;
}

Status Manager::Load(const Context& ctx) {
  Result<ScanResult> r = Scan(ctx);
  if (!r) return Fail(r.error());
  return OkStatus();
}

// Brings the records of one scope in line with the skills just found there, adding to `result` so
// that several scopes can share one. Scan calls it with mu_ held. `skills` must be the complete
// list for the scope, because a record whose name is missing from it is marked removed. A store
// error returns at once and leaves the writes made so far in place.
Status Manager::ReconcileScoped(const Context& ctx, const std::vector<SkillDef>& skills,
                                const std::string& scope, const std::string& mode,
                                ScanResult& result) {
  Result<std::vector<SkillRecord>> records = store_.List(ctx, scope);
  if (!records) return Fail(records.error());
  // The keys and pointers refer into *records, and `seen` refers into `skills`, so neither vector
  // may change before the end.
  std::map<std::string_view, const SkillRecord*> by_name;
  for (const SkillRecord& r : *records) by_name[r.name] = &r;
  std::set<std::string_view> seen;
  result.total += static_cast<int>(skills.size());
  const TimePoint now = std::chrono::system_clock::now();

  for (const SkillDef& s : skills) {
    seen.insert(s.name);
    // Only controlled mode holds a skill back, and only one that does not come from a plugin; the
    // others start out active.
    const bool held = mode == kModeControlled && s.source != kSourcePlugin;
    const std::string starting{held ? kStatusPending : kStatusActive};
    auto it = by_name.find(s.name);
    if (it == by_name.end()) {
      if (auto st = store_.Upsert(ctx, RecordFor(s, scope, starting, now, now)); !st) return st;
      result.added.push_back(s.name);
      continue;
    }
    const SkillRecord& r = *it->second;
    // Same content. If the metadata matches too, nothing is written, except that a removed record
    // returns with its starting status and counts as added.
    if (r.content_hash == s.content_hash) {
      const bool same_meta = r.description == s.description &&
                             r.always_active == s.always_active && r.path == s.path;
      if (same_meta) {
        if (r.status == kStatusRemoved) {
          if (auto st = store_.SetStatus(ctx, scope, s.name, starting); !st) return st;
          result.added.push_back(s.name);
        }
        continue;
      }
      // Only metadata differs, so the record is refreshed under its present status: an active
      // skill needs no new approval in controlled mode, and the name is not listed as changed.
      std::string status = r.status;
      if (status == kStatusRemoved) {
        status = starting;
        result.added.push_back(s.name);
      }
      if (auto st = store_.Upsert(ctx, RecordFor(s, scope, status, r.discovered_at, now)); !st)
        return st;
      continue;
    }
    // The content differs. In controlled mode an active workspace skill drops back to pending, so
    // edited instructions wait for another Enable; a disabled or pending skill keeps its status.
    std::string status = r.status;
    if (status == kStatusActive && held) status = std::string(kStatusPending);
    if (status == kStatusRemoved) status = starting;
    if (auto st = store_.Upsert(ctx, RecordFor(s, scope, status, r.discovered_at, now)); !st)
      return st;
    result.changed.push_back(s.name);
  }

  // Records already marked removed are passed over, so a vanished skill is reported by one scan
  // and not by each later one.
  std::vector<std::string> gone;
  for (const SkillRecord& r : *records) {
    if (!seen.contains(r.name) && r.status != kStatusRemoved) gone.push_back(r.name);
  }
  if (!gone.empty()) {
    if (auto st = store_.MarkRemoved(ctx, scope, gone); !st) return st;
    Append(result.removed, gone);
  }
  return OkStatus();
}

Result<ScanResult> Manager::Scan(const Context& ctx) {
  ScanResult result;
  bool changed = false;
  {
    std::lock_guard lock{mu_};
    // Loaded once, so the directory and the mode used by this scan come from the same settings
    // object.
    std::shared_ptr<const Settings> settings = cfg_.load();
    Result<std::vector<SkillDef>> ws = skills::Scan(workspace_dir_, settings->skills_dir, log_);
    if (!ws) return Fail(Wrap(ws.error(), "skills: scan"));
    // Set before reconciling, since the source decides whether controlled mode holds the skill.
    for (SkillDef& s : *ws) s.source = std::string(kSourceWorkspace);

    std::vector<SkillDef> plugin;
    if (plugin_provider_ != nullptr) {
      // Names are unique across both sources after this loop, which the index by name further down
      // relies on. The workspace skill wins even if it is merely pending, so the plugin's skill of
      // that name is then not available at all.
      std::set<std::string_view> ws_names;
      for (const SkillDef& s : *ws) ws_names.insert(s.name);
      for (SkillDef& s : plugin_provider_->PluginSkills()) {
        if (ws_names.contains(s.name)) {
          log_.Warn("skills: plugin skill name conflicts with workspace skill, skipping",
                    {{"name", s.name}, {"plugin", s.plugin_name}});
          continue;
        }
        s.always_active = false;  // plugin skills are only ever loaded on demand
        plugin.push_back(std::move(s));
      }
    }

    if (!workspace_dir_.empty()) {
      if (auto st = ReconcileScoped(ctx, *ws, workspace_dir_, settings->mode, result); !st)
        return Fail(Wrap(st.error(), "skills: reconcile workspace"));
      if (auto st = ReconcileScoped(ctx, plugin, "", settings->mode, result); !st)
        return Fail(Wrap(st.error(), "skills: reconcile plugins"));
    } else {
      // Without a workspace directory both sources share the empty scope. They must be reconciled
      // in one call: in two, each call would mark the other source's records as removed.
      std::vector<SkillDef> all = *ws;
      all.insert(all.end(), plugin.begin(), plugin.end());
      if (auto st = ReconcileScoped(ctx, all, "", settings->mode, result); !st)
        return Fail(Wrap(st.error(), "skills: reconcile"));
    }

    // Read again after reconciling, because the statuses that decide what is active may just have
    // been written.
    Result<std::vector<SkillRecord>> records = store_.List(ctx, workspace_dir_);
    if (!records) return Fail(Wrap(records.error(), "skills: list workspace records"));
    if (!workspace_dir_.empty()) {
      Result<std::vector<SkillRecord>> global = store_.List(ctx, "");
      if (!global) return Fail(Wrap(global.error(), "skills: list plugin records"));
      records->insert(records->end(), global->begin(), global->end());
    }

    std::map<std::string_view, const SkillDef*> index;
    for (const SkillDef& s : *ws) index[s.name] = &s;
    for (const SkillDef& s : plugin) index[s.name] = &s;
    auto snap = std::make_shared<Snapshot>();
    // Records carry the status but no instructions, so each active one is matched with the
    // definition read in this scan. An active record without a definition is left out.
    for (const SkillRecord& r : *records) {
      if (r.status != kStatusActive) continue;
      if (auto it = index.find(r.name); it != index.end()) snap->skills.push_back(*it->second);
    }
    // The records arrive as two runs, each ordered by name, so the combined list needs its own
    // sort.
    std::ranges::stable_sort(snap->skills, {}, &SkillDef::name);
    snap->records = std::move(*records);
    snap->scanned_at = std::chrono::system_clock::now();

    std::shared_ptr<const Snapshot> previous = cache_.load();
    // Enable and Disable write the status before scanning, so reconciling finds nothing to report;
    // comparing with the previous snapshot is what notices them. Enabling a pending skill leaves
    // all three lists empty, yet the active list grows by one. The first scan has no previous
    // snapshot and relies on the lists alone.
    changed = !result.added.empty() || !result.changed.empty() || !result.removed.empty() ||
              (previous != nullptr && !SameActiveList(previous->skills, snap->skills));
    cache_.store(std::move(snap));
  }
  // With mu_ released, and the new snapshot already stored, a callback can read the new state or
  // call a method that locks.
  if (changed) RunCallbacks();
  return result;
}

void Manager::RunCallbacks() {
  callbacks_.Run([this](size_t index, const Error& err) {
    log_.Error("skills: callback panicked", {{"index", static_cast<int64_t>(index)}, {"panic", err.message()}});
  });
}

void Manager::OnChange(std::function<void()> fn) { callbacks_.Add(std::move(fn)); }

std::string Manager::FormatForPrompt() const {
  std::shared_ptr<const Snapshot> snap = cache_.load();
  if (snap == nullptr) return "";
  // The pointers refer into the snapshot, which `snap` keeps alive even if a scan publishes
  // another one meanwhile.
  std::vector<const SkillDef*> always;
  for (const SkillDef& s : snap->skills) {
    if (s.always_active && !s.instructions.empty()) always.push_back(&s);
  }
  if (always.empty()) return "";
  std::string out(kAlwaysActiveHeading);
  // The heading counts against the budget: of 32000 bytes its 26 leave 31974 for sections. A
  // budget of 26 or less yields the heading alone.
  int64_t remaining = cfg_.load()->max_chars - static_cast<int64_t>(kAlwaysActiveHeading.size());
  if (remaining <= 0) return out;
  for (const SkillDef* s : always) {
    std::string section = "\n### " + s->name + "\n\n" + s->instructions + "\n";
    // Sections are never cut: the first that does not fit ends the block.
    if (static_cast<int64_t>(section.size()) > remaining) break;
    remaining -= static_cast<int64_t>(section.size());
    out += section;
  }
  return out;
}

std::string Manager::AvailableSkillsPrompt() const {
  std::shared_ptr<const Snapshot> snap = cache_.load();
  if (snap == nullptr) return "";
  std::string rows;
  for (const SkillDef& s : snap->skills) {
    if (s.always_active) continue;
    rows += "| " + EscapeBars(s.name) + " | " +
            (s.description.empty() ? std::string("(no description)") : EscapeBars(s.description)) +
            " |\n";
  }
  // Returns nothing rather than a table without rows, which would offer the model a tool with
  // nothing to load.
  if (rows.empty()) return "";
  return "## Available Skills\n\n"
         "The following skills can be loaded on-demand using the `use_skill` tool.\n"
         "Call use_skill with the skill name to load its full instructions.\n\n"
         "| Skill | Description |\n"
         "|-------|-------------|\n" +
         rows;
}

// The snapshot holds active skills only, so a pending or disabled name gives the same error as an
// unknown one. The result is a copy and outlives the snapshot.
Result<SkillDef> Manager::GetSkill(std::string_view name) const {
  std::shared_ptr<const Snapshot> snap = cache_.load();
  if (snap == nullptr) return Fail(kErrNoSkillsLoaded);
  for (const SkillDef& s : snap->skills) {
    if (s.name == name) return s;
  }
  return Fail("skills: skill " + Quote(name) + " not found or not active");
}

std::vector<SkillDef> Manager::ActiveSkills() const {
  std::shared_ptr<const Snapshot> snap = cache_.load();
  return snap == nullptr ? std::vector<SkillDef>{} : snap->skills;
}

std::vector<SkillRecord> Manager::AllRecords() const {
  std::shared_ptr<const Snapshot> snap = cache_.load();
  return snap == nullptr ? std::vector<SkillRecord>{} : snap->records;
}

std::string Manager::Mode() const { return cfg_.load()->mode; }

// With an empty directory the first attempt already addressed the global scope, so there is no
// second. When both attempts fail, the error of the first is returned.
Status Manager::SetStatusEitherScope(const Context& ctx, std::string_view name,
                                     std::string_view status) {
  const std::string dir = CurrentWorkspaceDir();
  Status first = store_.SetStatus(ctx, dir, name, status);
  if (first) return first;
  // A plugin skill lives in the global scope even while a workspace is set.
  if (!dir.empty() && store_.SetStatus(ctx, "", name, status)) return OkStatus();
  return first;
}

Status Manager::Enable(const Context& ctx, std::string_view name) {
  // The status is stored before the scan, so a scan failure is logged and not returned: the change
  // has been saved, and the next successful scan will publish it.
  if (auto st = SetStatusEitherScope(ctx, name, kStatusActive); !st) return st;
  if (Result<ScanResult> r = Scan(ctx); !r)
    log_.Warn("scan after enable failed", {{"error", r.error()}, {"name", name}});
  return OkStatus();
}

Status Manager::Disable(const Context& ctx, std::string_view name) {
  // As in Enable, the saved status counts as success; until a scan succeeds, the skill stays in
  // the published snapshot.
  if (auto st = SetStatusEitherScope(ctx, name, kStatusDisabled); !st) return st;
  if (Result<ScanResult> r = Scan(ctx); !r)
    log_.Warn("scan after disable failed", {{"error", r.error()}, {"name", name}});
  return OkStatus();
}

// The lock ends before Scan, which takes it again. If the scan fails, the new directory remains
// set while readers still see the snapshot of the former one.
Status Manager::SetWorkspaceDir(const Context& ctx, std::string dir) {
  {
    std::lock_guard lock{mu_};
    workspace_dir_ = std::move(dir);
  }
  Result<ScanResult> r = Scan(ctx);
  if (!r) return Fail(r.error());
  return OkStatus();
}

// Taking mu_ makes the swap wait for a running scan. A new character budget applies to the next
// FormatForPrompt call, a new directory or mode to the next scan.
void Manager::Reconfigure(ConfigProvider& cfg) {
  {
    std::lock_guard lock{mu_};
    cfg_.store(ReadSettings(cfg));
  }
  loop_.Wake();  // the loop reads the new interval at once
}

void Manager::Start(const Context& ctx) { loop_.Start(ctx); }

void Manager::Close() { loop_.Close(); }

llm::tools::PlatformToolDef UseSkillToolDef() {
  llm::tools::PlatformToolDef def;
  def.name = "use_skill";
  def.description =
      "Load a skill's full instructions by name. Use this when you need specialized guidance "
      "for a task. Check the Available Skills section in your instructions to see which skills "
      "you can load.";
  // The brace depth matters: a list made up of pairs that begin with a string becomes a JSON
  // object, while {"name"} after "required" becomes a one-element array, as JSON Schema expects.
  def.params_schema = {
      {"type", "object"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description", "The skill name to load (e.g., 'code-review', 'research/deep')."}}}}},
      {"required", {"name"}}};
  def.risk_level = "low";
  def.categories = {"skills"};
  def.source = "subsystem";
  return def;
}

llm::tools::ExecutorFunc UseSkillExecutor(const Manager& manager) {
  return [&manager](const Context&, const nlohmann::json& args) -> Result<std::string> {
    // find also returns end() when the arguments are not an object, so those get the "required"
    // message as well. The string check must come before get_ref, which throws on another type.
    auto it = args.find("name");
    if (it == args.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
      return Fail("skill name is required");
    if (!it->is_string()) return Fail("skill name must be a string, got " + GoTypeName(*it));
    Result<SkillDef> skill = manager.GetSkill(it->get_ref<const std::string&>());
    if (!skill) return Fail(skill.error());
    return "# Skill: " + skill->name + "\n\n" + skill->instructions;
  };
}

}  // namespace ostrel::skills
