#pragma once

// The skills and workspace methods let the UI curate what the assistant is
// told. "skills.list", "skills.enable", "skills.disable" and "skills.scan"
// work on the skills manager; "workspace.list", "workspace.reload",
// "workspace.scan", "workspace.enable", "workspace.disable",
// "workspace.approve" and "workspace.history" on the manager of the
// workspace context files (SOUL.md, OWNER.md, AGENTS.md).
//
// A method that changes what the agent sees (enable, disable, approve,
// reload) calls the handler's change callback after it succeeded and answers
// once the callback has returned; a refused change calls nothing.
//
// "workspace.list" and "workspace.reload" tell the manager which content
// hash of each file they showed, and "workspace.approve" approves only that
// content: a version a scan stored after the owner looked is refused.
//
// The handlers borrow their manager, which must outlive them; they keep no
// state of their own. Safe from any thread.

#include <functional>
#include <string_view>

#include "lib/runtime/context.h"
#include "lib/runtime/log.h"
#include "server/rpc/family.h"
#include "server/skills/manager.h"
#include "server/workspace/manager.h"

namespace ostrel::rpc {

class SkillsHandler final : public MethodFamily {
 public:
  // `on_change` may be empty.
  SkillsHandler(skills::Manager& manager, std::function<void()> on_change, log::Logger logger)
      : manager_(manager), on_change_(std::move(on_change)), log_(std::move(logger)) {}

  // MethodFamily: "skills.list", "skills.enable", "skills.disable", "skills.scan".
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  Reply List(std::string_view params);
  Reply Toggle(const Context& ctx, std::string_view method, std::string_view params, bool enable);
  Reply Scan(const Context& ctx);

  skills::Manager& manager_;
  const std::function<void()> on_change_;
  const log::Logger log_;
};

class WorkspaceHandler final : public MethodFamily {
 public:
  // `on_change` may be empty.
  WorkspaceHandler(workspace::Manager& manager, std::function<void()> on_change, log::Logger logger)
      : manager_(manager), on_change_(std::move(on_change)), log_(std::move(logger)) {}

  // MethodFamily: "workspace.list", "workspace.reload", "workspace.scan",
  // "workspace.enable", "workspace.disable", "workspace.approve",
  // "workspace.history".
  Reply Call(const Context& ctx, std::string_view method, std::string_view params) override;

 private:
  Reply List();
  Reply Reload(const Context& ctx);
  Reply Scan(const Context& ctx);
  Reply Toggle(const Context& ctx, std::string_view method, std::string_view params, bool enable);
  Reply Approve(const Context& ctx, std::string_view params);
  Reply History(const Context& ctx, std::string_view params);

  workspace::Manager& manager_;
  const std::function<void()> on_change_;
  const log::Logger log_;
};

}  // namespace ostrel::rpc
