// The text markup of layouts and language files: {f n}, {c #rrggbb}, {a}, {a target}, {u} with
// their closing marks, and {n}. A mark counts only when it is balanced; anything else between
// braces, and every unbalanced mark, stays in the text as it was written.
#include "TextLayout.h"
#include "platform/Encoding.h"
#include "platform/Text.h"

namespace toolkit {

namespace {

enum MarkKind { kFont, kColor, kLink, kUnderline, kKinds };

struct Token {
  enum Type { Text, Open, Close, Break } type = Text;
  MarkKind kind = kFont;
  std::wstring text;    // the literal text (for Text, and for a mark that turns out unbalanced)
  int fontId = -1;
  uint32_t color = 0;
  std::wstring target;  // {a target}
  bool matched = false;
};

bool ParseHexColor(const std::wstring& s, uint32_t& color) {
  if (s.size() != 7 && s.size() != 9) return false;
  if (s[0] != L'#') return false;
  uint32_t v = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    wchar_t c = s[i];
    int d;
    if (c >= L'0' && c <= L'9') d = c - L'0';
    else if (c >= L'a' && c <= L'f') d = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F') d = c - L'A' + 10;
    else return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  color = s.size() == 7 ? (0xFF000000u | v) : v;
  return true;
}

bool ParseFontId(const std::wstring& s, int& id) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return false;
    v = v * 10 + (c - L'0');
  }
  id = v;
  return true;
}

// What the content between a pair of braces says; false when it is no mark.
bool ClassifyMark(const std::wstring& body, Token& t) {
  if (body == L"n") {
    t.type = Token::Break;
    return true;
  }
  if (body.size() == 2 && body[0] == L'/') {
    t.type = Token::Close;
    switch (body[1]) {
      case L'f': t.kind = kFont; return true;
      case L'c': t.kind = kColor; return true;
      case L'a': t.kind = kLink; return true;
      case L'u': t.kind = kUnderline; return true;
      default: return false;
    }
  }
  if (body.empty()) return false;
  const wchar_t head = body[0];
  if (body.size() > 1 && body[1] != L' ') return false;
  // The argument is set off by blanks only.
  const std::wstring arg = body.size() > 1 ? platform::Trim(body.substr(2), L" ") : std::wstring();
  t.type = Token::Open;
  switch (head) {
    case L'u':
      t.kind = kUnderline;
      return arg.empty();
    case L'a':
      t.kind = kLink;
      t.target = arg;
      return true;
    case L'f':
      t.kind = kFont;
      return ParseFontId(arg, t.fontId);
    case L'c':
      t.kind = kColor;
      return ParseHexColor(arg, t.color);
    default:
      return false;
  }
}

std::vector<Token> Tokenize(const std::wstring& s) {
  std::vector<Token> tokens;
  std::wstring literal;
  auto flush = [&] {
    if (literal.empty()) return;
    Token t;
    t.text.swap(literal);
    tokens.push_back(std::move(t));
  };
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == L'{') {
      const size_t close = s.find(L'}', i + 1);
      const size_t reopen = s.find(L'{', i + 1);
      if (close != std::wstring::npos && (reopen == std::wstring::npos || close < reopen)) {
        Token t;
        if (ClassifyMark(s.substr(i + 1, close - i - 1), t)) {
          flush();
          t.text = s.substr(i, close - i + 1);
          tokens.push_back(std::move(t));
          i = close + 1;
          continue;
        }
      }
    }
    literal += s[i++];
  }
  flush();
  return tokens;
}

// Pairs every closing mark with the innermost open mark of its kind; marks left without a
// partner are text.
void MatchMarks(std::vector<Token>& tokens) {
  std::vector<size_t> open[kKinds];
  for (size_t i = 0; i < tokens.size(); ++i) {
    Token& t = tokens[i];
    if (t.type == Token::Open) {
      open[t.kind].push_back(i);
    } else if (t.type == Token::Close && !open[t.kind].empty()) {
      tokens[open[t.kind].back()].matched = true;
      t.matched = true;
      open[t.kind].pop_back();
    }
  }
}

}  // namespace

ParsedMarkup ParseMarkup(const std::wstring& markup) {
  std::vector<Token> tokens = Tokenize(markup);
  MatchMarks(tokens);

  ParsedMarkup out;
  std::vector<const Token*> active[kKinds];
  std::vector<int> openLinks;  // indices into out.links, innermost last

  auto append = [&](const std::wstring& piece) {
    const int begin = static_cast<int>(out.text.size());
    out.text += platform::ToUtf8(piece);
    const int end = static_cast<int>(out.text.size());
    if (end == begin) return;
    ParsedMarkup::Run run;
    run.begin = begin;
    run.end = end;
    if (!active[kFont].empty()) run.fontId = active[kFont].back()->fontId;
    if (!active[kColor].empty()) {
      run.hasColor = true;
      run.color = active[kColor].back()->color;
    }
    run.underline = !active[kUnderline].empty();
    if (!openLinks.empty()) run.link = openLinks.back();
    if (run.fontId < 0 && !run.hasColor && !run.underline && run.link < 0) return;
    if (!out.runs.empty()) {
      ParsedMarkup::Run& last = out.runs.back();
      if (last.end == begin && last.fontId == run.fontId && last.hasColor == run.hasColor &&
          last.color == run.color && last.underline == run.underline && last.link == run.link) {
        last.end = end;
        return;
      }
    }
    out.runs.push_back(run);
  };

  for (const Token& t : tokens) {
    if (t.type == Token::Text || ((t.type == Token::Open || t.type == Token::Close) && !t.matched)) {
      append(t.text);
    } else if (t.type == Token::Break) {
      append(L"\n");
    } else if (t.type == Token::Open) {
      active[t.kind].push_back(&t);
      if (t.kind == kLink) {
        LinkSpan link;
        link.begin = link.end = static_cast<int>(out.text.size());
        link.target = platform::ToUtf8(t.target);
        openLinks.push_back(static_cast<int>(out.links.size()));
        out.links.push_back(std::move(link));
      }
    } else {  // a matched closing mark
      active[t.kind].pop_back();
      if (t.kind == kLink) {
        LinkSpan& link = out.links[openLinks.back()];
        openLinks.pop_back();
        link.end = static_cast<int>(out.text.size());
        if (link.target.empty()) link.target = out.text.substr(link.begin, link.end - link.begin);
      }
    }
  }
  return out;
}

}  // namespace toolkit
