#pragma once
// Scripts that read the page, each an expression whose value is a string (the browser
// evaluates it in a world of its own in each document it is run in).
namespace report {

// Navigation timings in ms from navigation start: DOM content loaded start and end,
// first paint, load event start and end, joined by ","; "" without navigation timing.
inline constexpr char kNavigationTimingsScript[] = R"JS((() => {
  const p = window.performance;
  const t = p && p.timing;
  if (!t || !t.navigationStart) return '';
  const since = (v) => Math.max(0, v - t.navigationStart);
  const paint = typeof p.getEntriesByName === 'function' ? p.getEntriesByName('first-paint')[0] : undefined;
  const firstPaint = paint ? Math.max(0, Math.round(paint.startTime)) : 0;
  return [since(t.domContentLoadedEventStart), since(t.domContentLoadedEventEnd), firstPaint,
          since(t.loadEventStart), since(t.loadEventEnd)].join(',');
})())JS";

// The page's user timing marks as a JSON array; "" when the page cannot list them.
inline constexpr char kUserTimingsScript[] = R"JS((() => {
  const p = window.performance;
  if (!p || typeof p.getEntriesByType !== 'function') return '';
  return JSON.stringify(p.getEntriesByType('mark'));
})())JS";

// The number of elements of one document.
inline constexpr char kElementCountScript[] = "String(document.getElementsByTagName('*').length)";

// The hrefs of one document's links and areas, as a JSON array.
inline constexpr char kLinksScript[] =
    "JSON.stringify(Array.from(document.links, (a) => typeof a.href === 'string' ? a.href : ''))";

// The outer HTML of the body's parent (the root element); none without a body.
inline constexpr char kRenderedHtmlScript[] = R"JS((() => {
  const root = document.body && document.body.parentElement;
  return root ? root.outerHTML : null;
})())JS";

}  // namespace report
