// Texts for failed operations: every screen that reports a failure shows errorText of
// the rejection after its own prefix.
import type { Issue } from './types';

const UNKNOWN = '理由不明';

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null;
}

/** The issue's message, else its code (and the channel it names). */
export function issueText(issue: Issue): string {
  if (isObject(issue) && typeof issue.message === 'string' && issue.message !== '') return issue.message;
  const code = isObject(issue) && issue.code !== undefined ? String(issue.code) : '';
  const channel = isObject(issue) ? issue.channel : undefined;
  return channel !== undefined && channel !== null ? `${code}: ${String(channel)}` : code;
}

/** A list stays a list; anything else becomes one issue with the code "unknown". */
export function toIssueList(value: unknown): Issue[] {
  if (Array.isArray(value)) return value as Issue[];
  const message = isObject(value) && typeof value.message === 'string' ? value.message : String(value);
  return [{ code: 'unknown', message }];
}

export function errorText(value: unknown): string {
  if (value === null || value === undefined || value === '') return UNKNOWN;
  if (Array.isArray(value)) {
    const text = value.map((i) => issueText(i as Issue)).join(' / ');
    return text === '' ? UNKNOWN : text;
  }
  if (isObject(value)) {
    return typeof value.message === 'string' && value.message !== '' ? value.message : UNKNOWN;
  }
  return String(value);
}
