// Markdown of the model's answers turned into HTML that is safe to insert:
// GitHub-flavoured syntax with single line breaks kept, raw HTML dropped,
// every text and code escaped, links only to http(s) addresses and no image
// ever loaded (a remote image would tell its host what the page shows; an
// http(s) image becomes a link to it instead).
import { Marked, type Tokens } from 'marked';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

/** The address when it is an absolute http or https URL, else null. */
export function safeHttpUrl(href: string | null | undefined): string | null {
  if (!href) return null;
  try {
    const url = new URL(href.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

const COPY_ICON =
  '<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="8" y="8" width="14" height="14" rx="2"/><path d="M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2"/></svg>';

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html() {
      return '';
    },
    text(token: Tokens.Text | Tokens.Escape) {
      // Text inside a raw HTML block arrives unescaped; escaping here covers it too.
      if ('tokens' in token && token.tokens) return this.parser.parseInline(token.tokens);
      return escapeHtml(token.text);
    },
    codespan({ text }: Tokens.Codespan) {
      return `<code>${escapeHtml(text)}</code>`;
    },
    code({ text, lang }: Tokens.Code) {
      const language = (lang ?? '').trim().split(/\s+/)[0];
      const label = language ? `<span class="md-lang">${escapeHtml(language)}</span>` : '<span></span>';
      return (
        `<div class="md-code">` +
        `<div class="md-code-header">${label}<button type="button" class="md-copy" aria-label="Copy code" title="Copy code">${COPY_ICON}</button></div>` +
        `<pre><code>${escapeHtml(text.replace(/\n$/, ''))}</code></pre></div>`
      );
    },
    checkbox({ checked }: Tokens.Checkbox) {
      return checked ? '☑ ' : '☐ ';
    },
    link({ href, title, tokens }: Tokens.Link) {
      const inner = this.parser.parseInline(tokens);
      const url = safeHttpUrl(href);
      const titleAttr = title ? ` title="${escapeHtml(title)}"` : '';
      return `<a href="${url ? escapeHtml(url) : '#'}"${titleAttr} target="_blank" rel="noopener noreferrer">${inner}</a>`;
    },
    image({ href, title, text }: Tokens.Image) {
      const url = safeHttpUrl(href);
      if (!url) return '';
      const titleAttr = title ? ` title="${escapeHtml(title)}"` : '';
      return `<a href="${escapeHtml(url)}"${titleAttr} class="md-image-link" target="_blank" rel="noopener noreferrer">Image: ${escapeHtml(text || url)}</a>`;
    },
  },
});

/** The HTML of a Markdown text; the escaped text itself when parsing fails. */
export function renderMarkdown(source: string): string {
  try {
    const out = marked.parse(source, { async: false });
    return typeof out === 'string' ? out : escapeHtml(source);
  } catch {
    return `<p>${escapeHtml(source)}</p>`;
  }
}
