#include "kalvex-agent/prompt_texts.hpp"

// Fixed texts sent to the model. Their sizes are part of the prompt budget
// the model was tuned with; the tests pin them.

namespace kalvex_agent {

namespace {

constexpr std::string_view kCompactCritical = R"TXT(CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.

- Do NOT use Read, ExecCommand, Grep, Glob, Edit, Write or ANY other tool.
- You already have all the context you need in the conversation above.
- Tool calls will be REJECTED and will waste your only turn — you will fail the task.
- Your entire response must be plain text: an <analysis> block followed by a <summary> block.)TXT";

constexpr std::string_view kCompactTask = R"TXT(Your task is to create a detailed summary of the conversation so far, paying close attention to the user's explicit requests and your previous actions.
This summary should capture the technical details, code patterns and architectural decisions needed to continue the work without losing context.

Before your final summary, wrap your analysis in <analysis> tags to organize your thoughts and make sure you covered every point.

Your summary should include the following sections:

1. **Primary Request and Intent**: Capture all of the user's explicit requests and intents in detail.
2. **Key Technical Concepts**: List the important technical concepts, patterns and decisions discussed.
3. **Files and Code Sections**: List every file viewed or modified, with a short description of the changes.
4. **Errors and Fixes**: List the errors met and how they were resolved.
5. **Problem Solving Progress**: Describe the state of each problem: what is solved and what remains.
6. **All User Messages**: Summarize every single user message that is not a tool result, keeping intent and context.
7. **Pending Tasks**: Outline any tasks you were asked to work on that are not yet complete.
8. **Current Work**: Describe precisely what was being worked on right before this summary.
9. **Suggested Next Step**: The single most logical next step, directly in line with the user's most recent explicit request; quote that request verbatim to prevent drift.)TXT";

constexpr std::string_view kCompactFormat = R"TXT(Format your response exactly as follows:

<analysis>
[Your reasoning about what matters in the conversation and what to keep.]
</analysis>

<summary>
[The structured summary covering all nine sections above.]
</summary>)TXT";

constexpr std::string_view kCompactReminder = R"TXT(REMINDER: Do NOT call any tools. Respond in plain text only - an <analysis> block followed by a <summary> block. Any tool calls will be rejected and you will fail the task.)TXT";

constexpr std::string_view kPlanModeNote = R"TXT(# Plan Mode

Plan mode is active. You MUST NOT make any edits, run any tool that is not read-only, or otherwise change the system in any way.

## Allowed actions
- Read files, search code and explore the codebase with the read-only tools (Read, Grep, Glob).
- Compose the implementation plan in your answer text.
- Ask the user clarifying questions when the request is ambiguous.

## Forbidden actions
- Editing, creating or deleting files.
- Running shell commands that change state (installing, building into the tree, writing files).
- Making commits or pushing changes out.

## Planning workflow

### Phase 1: Understand
Explore the architecture, the relevant files and the existing patterns until you fully understand the request and the code it touches. Read first, then plan.

### Phase 2: Design
Decide which files to create or change, which existing functions and utilities to reuse, and how to handle edge cases and errors.

### Phase 3: Write the plan
Write the plan in your answer with these bold items:
- **Context**: why the change is needed and what it should achieve.
- **Files to modify**: each file and the change it needs.
- **Existing code to reuse**: functions and utilities that already exist.
- **Verification**: how to test the change end to end.

### Phase 4: Submit for review
Call ExitPlanMode to submit the plan for the user's review. Do not ask whether the plan is fine or whether you may proceed: calling ExitPlanMode is how approval is requested.)TXT";

}  // namespace

const std::string& compact_prompt_text() {
  static const std::string text = [] {
    std::string t;
    for (const std::string_view block : {kCompactCritical, kCompactTask, kCompactFormat, kCompactReminder}) {
      if (!t.empty()) t += "\n\n";
      t += block;
    }
    return t;
  }();
  return text;
}

std::string_view plan_mode_note() { return kPlanModeNote; }

}  // namespace kalvex_agent
