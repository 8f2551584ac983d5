/*
 * Parses the given HTML once into a gumbo tree that the Dom owns, frees it in the destructor, and
 * answers queries for tests. Every query (ById, ByTag, ByClass, ByAttr, ByText) is a predicate
 * passed to All, which runs one recursive walk from the root element or from a given node. The
 * static accessors Tag, Attr, Classes, Text and Children return empty results for a null node or a
 * non-element, so a failed lookup can be passed straight into the next call. Nodes point into this
 * Dom's tree and are valid only while it lives.
 */
#pragma once
// A parsed page for assertions: elements by id, tag, class or attribute,
// their attributes and text. Parsing is libgumbo's, the HTML5 algorithm a
// browser uses, so the tests see the document a browser would.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

namespace quendra::testing {

using Node = const GumboNode*;

class Dom {
 public:
  // The parse runs on html_, the owned copy, because gumbo's nodes keep offsets and pieces that
  // point back into the source buffer; html_ is declared before output_ so it is already filled
  // when the body runs.
  explicit Dom(std::string html) : html_(std::move(html)) {
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, html_.data(), html_.size());
  }
  ~Dom() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }
  // Copying is disabled because two copies would both free the same parse output in the
  // destructor.
  Dom(const Dom&) = delete;
  Dom& operator=(const Dom&) = delete;

  // Gumbo's root is the html element, not the document node, so walks from here see html, head and
  // body and their descendants.
  Node root() const { return output_->root; }
  const std::string& html() const { return html_; }

  // Every element below (and including) `from`, in document order.
  std::vector<Node> All(const std::function<bool(Node)>& match, Node from = nullptr) const {
    std::vector<Node> out;
    // A null `from` means the whole page; a match on `from` itself is included, and the results
    // come out in pre-order, which is document order.
    Walk(from ? from : root(), match, &out);
    return out;
  }
  Node ById(std::string_view id) const {
    // Comparing optionals means an element without an id never matches; with duplicate ids the
    // first one in document order wins.
    auto found = All([&](Node n) { return Attr(n, "id") == std::optional<std::string>(id); });
    return found.empty() ? nullptr : found.front();
  }
  std::vector<Node> ByTag(std::string_view tag, Node from = nullptr) const {
    return All([&](Node n) { return Tag(n) == tag; }, from);
  }
  std::vector<Node> ByClass(std::string_view cls, Node from = nullptr) const {
    return All([&](Node n) { return HasClass(n, cls); }, from);
  }
  std::vector<Node> ByAttr(std::string_view name, Node from = nullptr) const {
    return All([&](Node n) { return Attr(n, name).has_value(); }, from);
  }
  // Elements whose own text (trimmed) equals `text`.
  std::vector<Node> ByText(std::string_view text, Node from = nullptr) const {
    // Text is the collapsed text of all descendants, so an outer element matches only when its
    // whole content equals `text`, for example a p holding just one link's words.
    return All([&](Node n) { return Text(n) == text; }, from);
  }

  static std::string Tag(Node n) {
    if (n == nullptr || n->type != GUMBO_NODE_ELEMENT) return "";
    // Known tags come back as gumbo's lower-case names; unknown ones use the source tag text,
    // stripped of its angle brackets and attributes, with its original case.
    if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
    GumboStringPiece piece = n->v.element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return std::string(piece.data, piece.length);
  }
  static std::optional<std::string> Attr(Node n, std::string_view name) {
    if (n == nullptr || n->type != GUMBO_NODE_ELEMENT) return std::nullopt;
    const GumboAttribute* a =
        gumbo_get_attribute(&n->v.element.attributes, std::string(name).c_str());
    if (a == nullptr) return std::nullopt;
    return std::string(a->value);
  }
  // Attribute names in source order.
  static std::vector<std::string> AttrNames(Node n) {
    std::vector<std::string> out;
    if (n == nullptr || n->type != GUMBO_NODE_ELEMENT) return out;
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
      out.emplace_back(static_cast<const GumboAttribute*>(attrs.data[i])->name);
    }
    return out;
  }
  static std::vector<std::string> Classes(Node n) {
    std::vector<std::string> out;
    const std::string cls = Attr(n, "class").value_or("");
    std::size_t i = 0;
    // Splits on the space character only, skipping runs of spaces: "a  b " gives {"a", "b"}. Tabs
    // or newlines inside the attribute are not separators here.
    while (i < cls.size()) {
      while (i < cls.size() && cls[i] == ' ') ++i;
      std::size_t j = i;
      while (j < cls.size() && cls[j] != ' ') ++j;
      if (j > i) out.push_back(cls.substr(i, j - i));
      i = j;
    }
    return out;
  }
  static bool HasClass(Node n, std::string_view cls) {
    for (const auto& c : Classes(n)) {
      if (c == cls) return true;
    }
    return false;
  }
  // The text content, untrimmed.
  static std::string RawText(Node n) {
    std::string out;
    AppendText(n, &out);
    return out;
  }
  // The text content with white space runs collapsed and trimmed.
  static std::string Text(Node n) {
    const std::string raw = RawText(n);
    std::string out;
    bool space = false;
    for (char c : raw) {
      // The flag is set only once some text has been kept, so leading white space is dropped;
      // trailing white space is dropped too because a space is written only before the next kept
      // character. "  a \n b  " becomes "a b".
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        space = !out.empty();
        continue;
      }
      if (space) out.push_back(' ');
      space = false;
      out.push_back(c);
    }
    return out;
  }
  // Element children only.
  static std::vector<Node> Children(Node n) {
    std::vector<Node> out;
    if (n == nullptr || n->type != GUMBO_NODE_ELEMENT) return out;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto k = static_cast<Node>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT) out.push_back(k);
    }
    return out;
  }
  static Node Parent(Node n) { return n ? n->parent : nullptr; }
  // Whether `a` comes before `b` in document order.
  static bool Before(Node a, Node b) {
    // Compares byte offsets of the start tags in the source HTML, so the result matches the order
    // of the markup.
    return a && b && a->v.element.start_pos.offset < b->v.element.start_pos.offset;
  }
  bool Contains(Node ancestor, Node n) const {
    for (Node p = n; p != nullptr; p = p->parent) {
      if (p == ancestor) return true;
    }
    return false;
  }

 private:
  static void Walk(Node n, const std::function<bool(Node)>& match, std::vector<Node>* out) {
    // Text and comment nodes are neither matched nor descended into; only elements and template
    // contents are walked.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    if (match(n)) out->push_back(n);
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) Walk(static_cast<Node>(kids.data[i]), match, out);
  }
  static void AppendText(Node n, std::string* out) {
    if (n == nullptr) return;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      // Whitespace and CDATA nodes count as text, so RawText keeps the indentation between
      // elements, which Text later collapses.
      out->append(n->v.text.text);
      return;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) AppendText(static_cast<Node>(kids.data[i]), out);
  }

  std::string html_;
  GumboOutput* output_;
};

}  // namespace quendra::testing
