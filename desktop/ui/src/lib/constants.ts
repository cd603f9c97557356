// Addresses outside the application, kept in one place. The account site and
// the relay domain must match the endpoints the desktop itself uses.

/** Web address of the account service (sign-in page, account management). */
export const ACCOUNT_WEB_URL = 'https://account.ostrel.io';

/** Domain under which the relay gives each user a public subdomain. */
export const RELAY_DOMAIN = 'relay.ostrel.io';

/** The product's documentation. */
export const DOCS_URL = 'https://docs.ostrel.io';

/** Where the account service sends the browser back after sign-in. */
export const AUTH_REDIRECT_URI = 'ostrel://auth/callback';

/** Where bugs and feature requests are filed. */
export const ISSUES_URL = 'https://github.com/ostrel-io/ostrel/issues';

/** The product's website. */
export const WEBSITE_URL = 'https://ostrel.io';

/** The pages where each provider hands out API keys, opened by "Get API Key". */
export const API_KEY_PAGES: Record<string, string> = {
  anthropic: 'https://console.anthropic.com/settings/keys',
  openai: 'https://platform.openai.com/api-keys',
  gemini: 'https://aistudio.google.com/app/apikey',
  perplexity: 'https://www.perplexity.ai/settings/api',
  brave: 'https://api-search.brave.com/app/keys',
  google: 'https://developers.google.com/custom-search/v1/introduction',
};
