/*
 * Holds the fixed wording sent to the model, as one constant per text, plus one function that
 * renders a start time. The constants are string views over literals, so they need no allocation,
 * live for the whole process and are ready before dynamic initialisation begins. Including the
 * header is what gives them external linkage, because a namespace-scope const is otherwise private
 * to its source file. Leading and trailing newlines are part of each text, since the code that
 * joins the pieces relies on them.
 */
#include "coder/context/prompts.h"

#include <format>

namespace ostrel::coder::context {

// Ends without a newline: BuildSystemPromptWithEnv adds the blank line before an AGENTS.md or
// skills section and the line break before the environment block. The caller's base prompt
// replaces this text entirely, tool list included, so a tool described only here is unknown to a
// run with its own base prompt.
const std::string_view kCodingPrompt =
    R"PROMPT(You are an expert coding assistant. You help users with coding tasks by reading files, executing commands, editing code, and writing new files.

Available tools:
- read: Read file contents (path, optional offset and limit). Supports text files and images (JPEG, PNG, GIF), which are returned for you to view.
- write: Create or overwrite a file (path and content, both required in the same call; content is the complete file).
- edit: Make surgical edits to a file (path, oldText, newText).
- exec: Execute shell commands.
- grep: Search file contents for a pattern, a regular expression or a literal (path, glob, ignoreCase, literal, context, limit).
- find: Find files by glob pattern, e.g. "**/*.ts" (path, limit).
- ls: List directory contents (path, limit).
- truncate: Truncate a file to its head or tail by lines or bytes (path, mode, lines or bytes).
- workspace_info: Get the workspace root, home directory and platform (no arguments).

Guidelines:
- Use grep to search file contents, find to discover files by pattern, and ls to list directories.
- Read a file before you edit it.
- Use edit for precise changes; oldText must match the file exactly.
- Use write only for new files or complete rewrites.
- Use exec only for shell behaviour that the other tools do not cover.
- Use workspace_info when you are unsure about the workspace root or where files are.
- Be concise in your responses.
- Show file paths clearly when you work with files.)PROMPT";

// The newline right after the opening delimiter is deliberate content: the environment block ends
// in a single newline, so this one makes the blank line before the heading.
// BuildSystemPromptWithEnv appends the text as it is, and the closing newline becomes the end of
// the whole prompt.
const std::string_view kPathResolutionSection =
    R"PROMPT(
## Path Resolution

- Relative paths resolve against the workspace root (e.g. src/main.go is <workspace root>/src/main.go).
- Absolute paths are used unchanged (e.g. /usr/local/bin/tool).
- Tilde paths expand to the home directory (e.g. ~/config).
- Reads work on any accessible path except sensitive ones (e.g. ~/.ssh).
- Writes and edits are restricted to the workspace root and below (e.g. src/new.go, not /etc/hosts).
- Shell commands (exec) run with the workspace root as working directory (e.g. "ls src" lists <workspace root>/src).
- Use workspace_info to discover paths when unsure (e.g. to learn the workspace root).
)PROMPT";

// The conversation to summarise is itself full of questions and requests, which a model would tend
// to answer. The prohibitions keep its reply to the bare summary, as anything else it wrote would
// be carried into the later context as if it were part of it.
const std::string_view kSummarizerSystemPrompt =
    R"PROMPT(You are a context summarization assistant. Your task is to read a conversation between a user and an AI coding assistant, then produce a structured summary following the exact format specified.

Do NOT continue the conversation. Do NOT respond to any questions in the conversation. ONLY output the structured summary.)PROMPT";

// The custom raw-string delimiter is needed here: the text contains "(none)" in quotes, and a
// plain raw string would end at that closing parenthesis and quote. The same holds for any later
// edit that puts a quote after a parenthesis.
const std::string_view kSummaryInitialInstructions =
    R"PROMPT(The messages above are a conversation to summarize. Create a structured context checkpoint summary that another LLM will use to continue the work.

Use this EXACT format:

## Goal
[What is the user trying to accomplish? Can be multiple items if the session covers different tasks.]

## Constraints & Preferences
- [Constraints, preferences or requirements the user mentioned]
- [Or "(none)" if none were mentioned]

## Progress
### Done
- [x] [Completed tasks and changes]

### In Progress
- [ ] [Current work]

### Blocked
- [Issues preventing progress, if any]

## Key Decisions
- **[Decision]**: [Brief rationale]

## Next Steps
1. [Ordered list of what should happen next]

## Critical Context
- [Data, examples or references needed to continue]
- [Or "(none)" if not applicable]

Keep each section concise. Preserve exact file paths, function names and error messages.)PROMPT";

// Names the <previous-summary> tags, so the request has to carry the old summary inside exactly
// these. The headings are the same, in the same order, as in kSummaryInitialInstructions: the
// output of one update is the input of the next, and a heading changed in one text only would make
// the format drift between rounds.
const std::string_view kSummaryUpdateInstructions =
    R"PROMPT(The messages above are NEW conversation messages to incorporate into the existing summary provided in <previous-summary> tags.

Update the existing structured summary with the new information. RULES:
- PRESERVE all existing information from the previous summary
- ADD new progress, decisions and context from the new messages
- UPDATE the Progress section: move items from "In Progress" to "Done" when completed
- UPDATE "Next Steps" based on what was accomplished
- PRESERVE exact file paths, function names and error messages
- If something is no longer relevant, you may remove it

Use this EXACT format:

## Goal
[Preserve existing goals, add new ones if the task expanded]

## Constraints & Preferences
- [Preserve existing, add new ones discovered]

## Progress
### Done
- [x] [Include previously done items AND newly completed items]

### In Progress
- [ ] [Current work - update based on progress]

### Blocked
- [Current blockers - remove if resolved]

## Key Decisions
- **[Decision]**: [Brief rationale] (preserve all previous, add new)

## Next Steps
1. [Update based on current state]

## Critical Context
- [Preserve important context, add new if needed]

Keep each section concise. Preserve exact file paths, function names and error messages.)PROMPT";

// Starts and ends without a newline, so whoever adds it to a prompt supplies the separation on
// both sides. The input and output format given here is all the model knows of the script
// protocol; it has to change together with the code that runs such scripts.
const std::string_view kToolCreationSection =
    R"PROMPT(## Creating New Tools

When no existing tool gives you a capability you need, you may create a new tool for yourself:

1. Write the script with the `write` tool (bash, Python or similar). It reads its arguments as JSON on standard input and writes its answer as JSON on standard output.
2. Register it with `create_agent_tool`, always passing name, description, scriptPath and parameters.
3. `parameters` is required: the JSON Schema of the new tool's arguments. For a tool without arguments pass an empty object, or an object schema with empty properties and an empty required list; otherwise a schema object with type, properties and required.
4. Prefer simple scripts; when the logic is complex, use the exec tool to run existing command-line tools instead.
5. Never use a reserved tool name: read, write, edit, exec, grep, find, ls, truncate, create_agent_tool.

Script output format: a JSON object {"output": "text for you", "details": {}, "error": false}.)PROMPT";

// Uses three headings of its own instead of the full summary format, because the result stands in
// for only the first part of one turn and is read directly before the rest of that turn.
const std::string_view kTurnPrefixInstructions =
    R"PROMPT(This is the PREFIX of a turn that was too large to keep. The SUFFIX (recent work) is retained.

Summarize the prefix to provide context for the retained suffix:

## Original Request
[What did the user ask for in this turn?]

## Early Progress
- [Key decisions and work done in the prefix]

## Context for Suffix
- [Information needed to understand the retained recent work]

Be concise. Focus on what's needed to understand the kept suffix.)PROMPT";

// The zone is fixed by the type: a system_clock time point formats as UTC, so the literal "UTC" in
// the text stays true whatever the machine's local time zone is.
std::string FormatRequestTimestamp(std::chrono::system_clock::time_point t) {
  // Without this, %S would print the clock's fraction as well, such as 53.789000000 on a
  // nanosecond clock. Floor rounds towards the past, also before 1970, so 09:26:53.789 gives
  // 09:26:53 and the stated start is at no time later than the real one.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return std::format(
      "## Current Date & Time\n\n- Request started: {:%Y-%m-%d %H:%M:%S} UTC\n- This is the time "
      "when this request began executing. For tasks that run for multiple minutes, use a "
      "date/time tool or shell command to get the current time.\n",
      seconds);
}

}  // namespace ostrel::coder::context
