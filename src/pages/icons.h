/*
 * Keeps the SVG path data used across the pages as Lit constants, together with the helpers that
 * wrap a path in markup. Both Outline overloads write the same stroked svg and differ only in
 * taking literal or computed classes, so an icon gets its colour from the text-colour classes
 * passed in. PhoneSolid carries its own inline path and is filled instead of stroked. Spinner
 * draws a span styled as a ring, not an svg. None of the four helpers checks w.Enter(), so each
 * writes whenever it is called.
 */
#pragma once
// Inline SVG icons of the pages: 24-unit view box, outline drawn in the
// current text colour. Internal to src/pages.

#include "html/writer.h"

namespace quendra::pages::icons {

using html::Lit;

// Path data.
inline constexpr Lit kArrowLeft{"M10 19l-7-7m0 0l7-7m-7 7h18"};
// Each constant holds only the d attribute. The view box, stroke and round caps come from Outline,
// so a path drawn for another box size or for filling will not render as intended through it.
inline constexpr Lit kPerson{"M16 7a4 4 0 11-8 0 4 4 0 018 0zM12 14a7 7 0 00-7 7h14a7 7 0 00-7-7z"};
inline constexpr Lit kLeave{
    "M17 16l4-4m0 0l-4-4m4 4H7m6 4v1a3 3 0 01-3 3H6a3 3 0 01-3-3V7a3 3 0 013-3h4a3 3 0 013 3v1"};
inline constexpr Lit kSignIn{
    "M11 16l-4-4m0 0l4-4m-4 4h14m-5 4v1a3 3 0 01-3 3H7a3 3 0 01-3-3V7a3 3 0 013-3h7a3 3 0 013 3v1"};
inline constexpr Lit kShieldCheck{
    "M9 12l2 2 4-4m5.618-4.016A11.955 11.955 0 0112 2.944a11.955 11.955 0 01-8.618 3.04A12.02 "
    "12.02 0 003 9c0 5.591 3.824 10.29 9 11.622 5.176-1.332 9-6.03 9-11.622 0-1.042-.133-2.052-"
    ".382-3.016z"};
inline constexpr Lit kWarningTriangle{
    "M12 9v2m0 4h.01m-6.938 4h13.856c1.54 0 2.502-1.667 1.732-3L13.732 4c-.77-1.333-2.694-1.333-"
    "3.464 0L3.34 16c-.77 1.333.192 3 1.732 3z"};
inline constexpr Lit kPadlock{
    "M12 15v2m-6 4h12a2 2 0 002-2v-6a2 2 0 00-2-2H6a2 2 0 00-2 2v6a2 2 0 002 2zm10-10V7a4 4 0 00-8 "
    "0v4h8z"};
inline constexpr Lit kMagnifier{"M21 21l-6-6m2-5a7 7 0 11-14 0 7 7 0 0114 0z"};
inline constexpr Lit kMonitor{
    "M9.75 17L9 20l-1 1h8l-1-1-.75-3M3 13h18M5 17h14a2 2 0 002-2V5a2 2 0 00-2-2H5a2 2 0 00-2 2v10a2 "
    "2 0 002 2z"};
inline constexpr Lit kDollarCircle{
    "M12 8c-1.657 0-3 .895-3 2s1.343 2 3 2 3 .895 3 2-1.343 2-3 2m0-8c1.11 0 2.08.402 2.599 1M12 "
    "8V7m0 1v8m0 0v1m0-1c-1.11 0-2.08-.402-2.599-1M21 12a9 9 0 11-18 0 9 9 0 0118 0z"};
inline constexpr Lit kPhone{
    "M3 5a2 2 0 012-2h3.28a1 1 0 01.948.684l1.498 4.493a1 1 0 01-.502 1.21l-2.257 1.13a11.042 "
    "11.042 0 005.516 5.516l1.13-2.257a1 1 0 011.21-.502l4.493 1.498a1 1 0 01.684.949V19a2 2 0 "
    "01-2 2h-1C9.716 21 3 14.284 3 6V5z"};
inline constexpr Lit kTrash{
    "M19 7l-.867 12.142A2 2 0 0116.138 21H7.862a2 2 0 01-1.995-1.858L5 7m5 4v6m4-6v6m1-10V4a1 1 0 "
    "00-1-1h-4a1 1 0 00-1 1v3M4 7h16"};
inline constexpr Lit kChevronRight{"M9 5l7 7-7 7"};
inline constexpr Lit kChat{
    "M8 12h.01M12 12h.01M16 12h.01M21 12c0 4.418-4.03 8-9 8a9.863 9.863 0 01-4.255-.949L3 "
    "20l1.395-3.72C3.512 15.042 3 13.574 3 12c0-4.418 4.03-8 9-8s9 3.582 9 8z"};
inline constexpr Lit kLightBulb{
    "M9.663 17h4.673M12 3v1m6.364 1.636l-.707.707M21 12h-1M4 12H3m3.343-5.657l-.707-.707m2.828 "
    "9.9a5 5 0 117.072 0l-.548.547A3.374 3.374 0 0014 18.469V19a2 2 0 11-4 0v-.531c0-.895-.356-"
    "1.754-.988-2.386l-.548-.547z"};
inline constexpr Lit kLightning{"M13 10V3L4 14h7v7l9-11h-7z"};
inline constexpr Lit kCross{"M6 18L18 6M6 6l12 12"};
inline constexpr Lit kRefresh{
    "M4 4v5h.582m15.356 2A8.001 8.001 0 004.582 9m0 0H9m11 11v-5h-.581m0 0a8.003 8.003 0 "
    "01-15.357-2m15.357 2H15"};
inline constexpr Lit kCheck{"M5 13l4 4L19 7"};
inline constexpr Lit kCheckCircle{"M9 12l2 2 4-4m6 2a9 9 0 11-18 0 9 9 0 0118 0z"};
inline constexpr Lit kClipboardCheck{
    "M9 5H7a2 2 0 00-2 2v12a2 2 0 002 2h10a2 2 0 002-2V7a2 2 0 00-2-2h-2M9 5a2 2 0 002 2h2a2 2 0 "
    "002-2M9 5a2 2 0 012-2h2a2 2 0 012 2m-6 9l2 2 4-4"};
inline constexpr Lit kCopy{
    "M8 16H6a2 2 0 01-2-2V6a2 2 0 012-2h8a2 2 0 012 2v2m-6 12h8a2 2 0 002-2v-8a2 2 0 00-2-2h-8a2 2 "
    "0 00-2 2v8a2 2 0 002 2z"};
inline constexpr Lit kBarChart{
    "M9 19v-6a2 2 0 00-2-2H5a2 2 0 00-2 2v6a2 2 0 002 2h2a2 2 0 002-2zm0 0V9a2 2 0 012-2h2a2 2 0 "
    "012 2v10m-6 0a2 2 0 002 2h2a2 2 0 002-2m0 0V5a2 2 0 012-2h2a2 2 0 012 2v14a2 2 0 01-2 2h-2a2 "
    "2 0 01-2-2z"};
inline constexpr Lit kMinus{"M20 12H4"};
inline constexpr Lit kPlus{"M12 4v16m8-8H4"};
inline constexpr Lit kMicrophone{
    "M19 11a7 7 0 01-7 7m0 0a7 7 0 01-7-7m7 7v4m0 0H8m4 0h4m-4-8a3 3 0 01-3-3V5a3 3 0 116 0v6a3 3 "
    "0 01-3 3z"};
inline constexpr Lit kClock{"M12 8v4l3 3m6-3a9 9 0 11-18 0 9 9 0 0118 0z"};
inline constexpr Lit kArrowUp{"M5 10l7-7m0 0l7 7m-7-7v18"};

// An outline icon with literal classes.
inline void Outline(html::Writer& w, Lit classes, Lit path, Lit stroke_width = "2") {
  // stroke_width defaults to "2", and a caller passes another literal for thinner or heavier
  // lines. Round caps and joins are fixed for every icon.
  w << "<svg class=\"" << classes
    << "\" fill=\"none\" stroke=\"currentColor\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
       "<path stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-width=\""
    << stroke_width << "\" d=\"" << path << "\"></path></svg>";
}

// An outline icon whose classes are computed.
inline void Outline(html::Writer& w, const html::Classes& classes, Lit path,
                    Lit stroke_width = "2") {
  // This markup must stay identical to the literal-classes overload apart from the classes type,
  // or icons drawn through the two would differ.
  w << "<svg class=\"" << classes
    << "\" fill=\"none\" stroke=\"currentColor\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
       "<path stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-width=\""
    << stroke_width << "\" d=\"" << path << "\"></path></svg>";
}

// A solid telephone handset (20-unit view box).
inline void PhoneSolid(html::Writer& w, Lit classes) {
  // The fill is currentColor and there is no stroke, so this icon cannot be drawn through Outline
  // with its 24-unit box.
  w << "<svg class=\"" << classes
    << "\" fill=\"currentColor\" viewBox=\"0 0 20 20\" aria-hidden=\"true\"><path d=\"M2 3a1 1 0 "
       "011-1h2.153a1 1 0 01.986.836l.74 4.435a1 1 0 01-.54 1.06l-1.548.773a11.037 11.037 0 "
       "006.105 6.105l.774-1.548a1 1 0 011.059-.54l4.435.74a1 1 0 01.836.986V17a1 1 0 01-1 "
       "1h-2C7.82 18 2 12.18 2 5V3z\"></path></svg>";
}

// A spinning ring (progress).
inline void Spinner(html::Writer& w, Lit classes) {
  // The caller's classes come first and the fixed ring classes follow after a space. The
  // transparent top border is what makes the rotation visible.
  w << "<span class=\"" << classes
    << " inline-block rounded-full border-2 border-primary-400 border-t-transparent animate-spin\""
       " aria-hidden=\"true\"></span>";
}

}  // namespace quendra::pages::icons
