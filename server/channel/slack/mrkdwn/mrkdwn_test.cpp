/*
 * Table-driven tests of Convert and FromHTML, where each row pairs an input with the exact string
 * wanted. The loops use EXPECT_EQ, which doesn't stop at a failure, so every row is checked, and
 * they print the input to identify a failing one.
 */
#include "server/channel/slack/mrkdwn/mrkdwn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::channel::slack::mrkdwn {
namespace {

struct Case {
  // Both pointers refer to string literals, which live as long as the program, so a row owns
  // nothing.
  const char* in;
  const char* want;
};

// Besides the plain conversions, the rows fix what must stay unchanged: code, Slack references,
// markers with no partner, and "__" and "###", which are neither rule nor heading.
TEST(SlackMrkdwn, ConvertsMarkdown) {
  const std::vector<Case> cases = {
      {"", ""},
      {"# Title\nsome **bold**, *it* and ~~gone~~ [docs](https://x.io/a?b=1&c=2)",
       "*Title*\nsome *bold*, _it_ and ~gone~ <https://x.io/a?b=1&c=2|docs>"},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"hi <@U123> and <#C9|general> <!here>", "hi <@U123> and <#C9|general> <!here>"},
      {"`a < b && *c*`", "`a < b && *c*`"},
      {"x\n```go\nif a < b && *p* {}\n```\ny < z", "x\n```go\nif a < b && *p* {}\n```\ny &lt; z"},
      {"before\n```\n**unclosed** <fence>", "before\n```\n**unclosed** <fence>"},
      {"---", "───────────────────────"},
      {"  * * *  ", "───────────────────────"},
      {"__", "__"},
      {"#", "#"},
      {"###", "###"},
      {"> quoted **x**", "> quoted *x*"},
      {"  indented *a*", "  indented _a_"},
      {"snake_case_name", "snake_case_name"},
      {"**no close", "**no close"},
      {"a *b\\* c* d", "a _b\\* c_ d"},
      {"[label](no close", "[label](no close"},
      {"über **straße**", "über *straße*"},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.in), c.want) << c.in;
}

// "&amp;" comes out looking untouched because it is decoded and then escaped again, while the
// quote entities end as bare quotes. An <a> without href leaves only its text.
TEST(SlackMrkdwn, ConvertsApprovalNoticeHtml) {
  const std::vector<Case> cases = {
      {"<b>Approval needed</b>\nTool: <code>shell_exec</code>",
       "*Approval needed*\nTool: `shell_exec`"},
      {"<strong>a</strong> <i>b</i> <em>c</em> <s>d</s>", "*a* _b_ _c_ ~d~"},
      {"<pre>rm -rf /tmp/x &amp;&amp; ls</pre>", "```\nrm -rf /tmp/x &amp;&amp; ls\n```"},
      {"see <a href=\"https://x.io/?a=1&amp;b=2\">the run</a>", "see <https://x.io/?a=1&amp;b=2|the run>"},
      {"<span class=\"x\">kept</span><br/>text", "kepttext"},
      {"&lt;script&gt; &quot;q&quot; &#39;s&#39; &amp;", "&lt;script&gt; \"q\" 's' &amp;"},
      // The quotes as the notices' own escaping writes them.
      {"<b>Args:</b> {&#34;note&#34;:&#34;it&#39;s&#34;}", "*Args:* {\"note\":\"it's\"}"},
      {"a < b", "a &lt; b"},
      {"<a>no href</a>", "no href"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::channel::slack::mrkdwn
