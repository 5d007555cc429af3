/*
 * deck-runtime.js: the page runtime of a corvantis deck. Every deck keeps its own copy.
 *
 * The application evaluates only the pure block below (between the DUDODOZO-PURE markers) in a
 * JavaScript context without a page: its functions take texts and answer texts or plain objects,
 * never touch a document, a network or a file, and report a refusal as an object with `err`.
 * The pure block ends with the render kernel (from its "Contextual clone identity surgery"
 * comment to `Dudodozo.declaredHTMLIDs`), which the application also cuts out, checks against the
 * digest it was built with, and evaluates on its own. The kernel's wrapper is the block's last, so
 * that its scanner and media plan stay in scope for code inserted before the block's closing line.
 */
/* DUDODOZO-PURE-BEGIN: pure deck functions; no DOM, no IO. */
(function (root) {
  'use strict';
  var Dudodozo = root.Dudodozo = root.Dudodozo || {};

  // ---- Tokens -------------------------------------------------------------------------------

  function utf8Bytes(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) { c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00); i++; }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return out;
  }

  function sha1Hex(text) {
    if (typeof Dudodozo.__hostSHA1Hex === 'function') return Dudodozo.__hostSHA1Hex(String(text));
    var bytes = utf8Bytes(String(text)), bitLength = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    for (var s = 7; s >= 0; s--) bytes.push(s >= 4 ? 0 : (bitLength >>> (s * 8)) & 255);
    var h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0], w = new Array(80);
    for (var off = 0; off < bytes.length; off += 64) {
      for (var i = 0; i < 16; i++) {
        w[i] = (bytes[off + 4 * i] << 24) | (bytes[off + 4 * i + 1] << 16) |
               (bytes[off + 4 * i + 2] << 8) | bytes[off + 4 * i + 3];
      }
      for (i = 16; i < 80; i++) {
        var x = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
        w[i] = (x << 1) | (x >>> 31);
      }
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
      for (i = 0; i < 80; i++) {
        var f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5a827999; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ed9eba1; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8f1bbcdc; }
        else { f = b ^ c ^ d; k = 0xca62c1d6; }
        var t = (((a << 5) | (a >>> 27)) + f + e + k + w[i]) | 0;
        e = d; d = c; c = (b << 30) | (b >>> 2); b = a; a = t;
      }
      h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0;
      h[3] = (h[3] + d) | 0; h[4] = (h[4] + e) | 0;
    }
    return h.map(function (v) { return ('00000000' + (v >>> 0).toString(16)).slice(-8); }).join('');
  }

  function tokenOf(text) { return sha1Hex(String(text)).slice(0, 16); }

  // ---- Slide sections -----------------------------------------------------------------------

  // The render kernel below defines it; this wrapper runs first.
  function sectionIndex(text) { return Dudodozo.sectionIndex(text); }

  function sectionsOf(text) {
    var index = sectionIndex(text);
    return index.err ? [] : index.sections.map(function (s) { return s.id; });
  }

  function tokensOf(text) {
    var index = sectionIndex(text), out = {};
    if (index.err) return out;
    index.sections.forEach(function (s) { out[s.id] = tokenOf(s.html); });
    return out;
  }

  // ---- Hidden slides ------------------------------------------------------------------------

  function hiddenIDs(hidden, order) {
    if (hidden === null || hidden === undefined) return [];
    var text = String(hidden).replace(/"(?:\\[\s\S]|[^"\\])*"|'(?:\\[\s\S]|[^'\\])*'|(\/\/[^\n]*|\/\*[\s\S]*?\*\/)/g,
      function (all, comment) { return comment ? all.replace(/[^\n]/g, ' ') : all; }).trim();
    if (text === '') return [];
    var m = /^(?:window\s*\.\s*)?DECK_HIDDEN\s*=\s*(\[[\s\S]*\])\s*;?\s*$/.exec(text);
    if (!m) return null;
    var items = [], shape = m[1].replace(/"(?:\\[\s\S]|[^"\\])*"|'(?:\\[\s\S]|[^'\\])*'|\d+/g, function (t) {
      items.push(t);
      return 'v';
    });
    if (!/^\[\s*(?:v\s*(?:,\s*v\s*)*,?\s*)?\]$/.test(shape)) return null;
    var named = Object.create(null);
    for (var i = 0; i < items.length; i++) {
      var t = items[i];
      if (/^\d/.test(t)) {
        if (t.length > 1 && t[0] === '0') return null;
        var n = Number(t);
        if (n >= 1 && n <= order.length) named[order[n - 1]] = true;
      } else {
        var id, json = t;
        if (t[0] === "'") {
          json = '"';
          for (var j = 1; j < t.length - 1; j++) {
            var ch = t[j];
            if (ch === '\\') {
              if (j + 1 >= t.length - 1) return null;
              var next = t[++j];
              json += next === "'" ? "'" : '\\' + next;
            } else json += ch === '"' ? '\\"' : ch;
          }
          json += '"';
        }
        try { id = JSON.parse(json); } catch (e) { return null; }
        if (typeof id !== 'string') return null;
        if (order.indexOf(id) < 0) return null;
        named[id] = true;
      }
    }
    return order.filter(function (id) { return named[id]; });
  }

  function buildPresented(deck, hidden) {
    deck = String(deck);
    var index = sectionIndex(deck);
    if (index.err) return {err: index.err, slide: index.slide, id: index.id};
    var order = index.sections.map(function (s) { return s.id; });
    var gone = hiddenIDs(hidden, order);
    if (gone === null) return {err: 'hidden-unreadable'};
    if (gone.length === order.length) return {err: 'no-visible-slides'};
    var out = '', cursor = 0;
    index.sections.forEach(function (s) {
      if (gone.indexOf(s.id) < 0) return;
      out += deck.slice(cursor, s.start);
      cursor = s.end;
    });
    return {text: out + deck.slice(cursor)};
  }

  // ---- Presenter notes ----------------------------------------------------------------------
  // A notes file holds one block per slide: a "### " heading, the marker "<!-- id: <slide> -->",
  // then the note's fields as "key: value" lines (text before the first field line belongs to the
  // first field).

  var HEADING = /(?:^|(?<=[\r\n]))###[ \t]+/g;
  var MARKER = /<!--\s*id:\s*([a-z0-9\-]+)\s*-->/;

  function noteBlocks(md) {
    md = String(md);
    var starts = [], m;
    HEADING.lastIndex = 0;
    while ((m = HEADING.exec(md)) !== null) starts.push(m.index);
    var blocks = [];
    for (var i = 0; i < starts.length; i++) {
      var body = md.slice(starts[i], i + 1 < starts.length ? starts[i + 1] : md.length);
      var marker = MARKER.exec(body);
      blocks.push({id: marker ? marker[1] : null, text: body});
    }
    return {preamble: md.slice(0, starts.length ? starts[0] : md.length), blocks: blocks};
  }

  function reorderNotes(deck, md) {
    var order = sectionsOf(deck), parsed = noteBlocks(md), placed = [], rest = [];
    var byID = Object.create(null);
    parsed.blocks.forEach(function (b) {
      if (b.id !== null && order.indexOf(b.id) >= 0 && !byID[b.id]) byID[b.id] = b;
      else rest.push(b);
    });
    order.forEach(function (id) { if (byID[id]) placed.push(byID[id]); });
    var all = placed.concat(rest), out = parsed.preamble;
    all.forEach(function (b, i) {
      var t = b.text;
      if (i + 1 < all.length && !/\n$/.test(t)) t += '\n';
      out += t;
    });
    return {text: out};
  }

  // A field line is "key: value", or "**key:** value" / "**Label:** value" as the editor writes
  // it; other lines continue the current field.
  function parseNotes(md, fields) {
    var list = Array.isArray(fields) ? fields : [];
    var keys = list.map(function (f) { return String(f && f.key); });
    var labels = list.map(function (f) { return String(f && f.label); });
    var notes = {};
    noteBlocks(md).blocks.forEach(function (b) {
      if (b.id === null || Object.prototype.hasOwnProperty.call(notes, b.id)) return;
      var lines = b.text.split(/\r?\n/).slice(1).filter(function (l) { return !MARKER.test(l); });
      var entry = {}, current = keys.length ? keys[0] : 'text';
      lines.forEach(function (line) {
        var field = /^([A-Za-z0-9_\-]+):[ \t]?(.*)$/.exec(line), key = null;
        if (field && keys.indexOf(field[1]) >= 0) key = field[1];
        var bold = /^\*\*([^*\n]+?):\*\*[ \t]?(.*)$/.exec(line);
        if (key === null && bold) {
          if (keys.indexOf(bold[1]) >= 0) key = bold[1];
          else if (labels.indexOf(bold[1]) >= 0) key = keys[labels.indexOf(bold[1])];
          if (key !== null) field = bold;
        }
        if (key !== null) { current = key; line = field[2]; }
        entry[current] = entry[current] === undefined ? line : entry[current] + '\n' + line;
      });
      Object.keys(entry).forEach(function (k) { entry[k] = entry[k].trim(); });
      notes[b.id] = entry;
    });
    return {notes: notes};
  }

  // The notes script of one language. With onlyDeckSlides (fifth argument), slides that are not
  // in `ids` are left out.
  function notesJS(code, lang, parsed, ids) {
    var onlyDeckSlides = arguments.length > 4 && arguments[4] === true;
    var notes = (parsed && parsed.notes) || {}, slides = {};
    var list = Array.isArray(ids) ? ids : [];
    list.forEach(function (id) { if (Object.prototype.hasOwnProperty.call(notes, id)) slides[id] = notes[id]; });
    if (!onlyDeckSlides) Object.keys(notes).forEach(function (id) { if (!slides[id]) slides[id] = notes[id]; });
    var payload = {label: lang && lang.label, fields: (lang && lang.fields) || [], order: list, slides: slides};
    var json = JSON.stringify(payload).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
    return 'window.DECK_NOTES = window.DECK_NOTES || {};\nwindow.DECK_NOTES[' + JSON.stringify(String(code)) +
           '] = ' + json + ';\n';
  }

  // ---- Deck head ----------------------------------------------------------------------------

  function decodeEntities(text) {
    return text.replace(/&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|(amp|lt|gt|quot|apos|nbsp));/g,
      function (all, dec, hex, name) {
        if (name) return {amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0'}[name];
        var n = dec ? parseInt(dec, 10) : parseInt(hex, 16);
        return n > 0 && n <= 0x10ffff && (n < 0xd800 || n > 0xdfff) ? String.fromCodePoint(n) : '\ufffd';
      });
  }

  function deckStyleOf(text) {
    text = String(text);
    var masked = text.replace(/<!--[\s\S]*?(?:-->|$)/g, function (c) { return c.replace(/[^\n]/g, ' '); });
    var m = /<style\b[^>]*>([\s\S]*?)<\/style\s*>/i.exec(masked);
    if (!m) return {err: 'no-style'};
    var start = m.index + m[0].indexOf('>') + 1;
    return {css: text.slice(start, start + m[1].length)};
  }

  function deckTitleOf(text) {
    var masked = String(text).replace(/<!--[\s\S]*?(?:-->|$)/g, function (c) { return c.replace(/[^\n]/g, ' '); });
    var m = /<title\b[^>]*>([\s\S]*?)<\/title\s*>/i.exec(masked);
    if (!m) return null;
    return decodeEntities(m[1]).replace(/\s+/g, ' ').trim();
  }

  function deckTitleInvalid(title) {
    return typeof title !== 'string' || title === '' || title.length > 200 || title.trim() !== title ||
           /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/.test(title);
  }

  // ---- Slide edits ---------------------------------------------------------------------------
  // Every edit answers the new deck text, or {err: code} and leaves the deck as it was. Codes:
  // "unknown id" (no such slide), "stale" (the section token is not the slide's current one),
  // "stale-doc" (the document revision is not the deck's), "invalid-slide" (the HTML is not one
  // whole slide section with that id, or would break the deck's other slides), "no-anchor" (no
  // slide to insert after), and the section index's own refusals.

  // The one slide section html holds, with that id and nothing around it but white space.
  function wholeSlide(html, id) {
    if (typeof html !== 'string' || typeof id !== 'string' || id === '') return null;
    var trimmed = html.trim(), index = sectionIndex(trimmed);
    if (index.err || index.sections.length !== 1) return null;
    var s = index.sections[0];
    return s.id === id && s.start === 0 && s.end === trimmed.length ? trimmed : null;
  }

  function idsOf(index) { return index.sections.map(function (s) { return s.id; }); }

  function sameList(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // The new text must still cut into the expected slides, in order.
  function keepsSlides(text, ids) {
    var index = sectionIndex(text);
    return !index.err && sameList(idsOf(index), ids);
  }

  function applyEdit(deck, id, html, token) {
    deck = String(deck);
    var index = sectionIndex(deck);
    if (index.err && index.err !== 'no-slides') return {err: index.err};
    var sections = index.err ? [] : index.sections, s = null;
    for (var i = 0; i < sections.length; i++) if (sections[i].id === id) s = sections[i];
    if (s === null) return {err: 'unknown id'};
    if (typeof token !== 'string' || token !== tokenOf(s.html)) return {err: 'stale'};
    var slide = wholeSlide(html, id);
    if (slide === null) return {err: 'invalid-slide'};
    var text = deck.slice(0, s.start) + slide + deck.slice(s.end);
    if (!keepsSlides(text, idsOf(index))) return {err: 'invalid-slide'};
    return {text: text, token: tokenOf(slide)};
  }

  // The white space that stands before a section on its line, when only white space does.
  function indentBefore(text, start) {
    var lineStart = text.lastIndexOf('\n', start - 1) + 1, lead = text.slice(lineStart, start);
    return /^[ \t]*$/.test(lead) ? lead : '';
  }

  // Inserts the slide after afterID, or before the first slide when afterID is empty or absent.
  // A slide whose id the deck already has is not inserted again: the answer says it existed.
  function insertSlide(deck, id, afterID, html, docRev) {
    deck = String(deck);
    var rev = tokenOf(deck);
    if (docRev !== null && docRev !== undefined && docRev !== rev) return {err: 'stale-doc', rev: rev};
    var index = sectionIndex(deck);
    if (index.err === 'no-slides') return {err: 'no-anchor'};
    if (index.err) return {err: index.err};
    var ids = idsOf(index);
    var existing = ids.indexOf(id);
    if (existing >= 0) return {text: deck, token: tokenOf(index.sections[existing].html), existed: true};
    var slide = wholeSlide(html, id);
    if (slide === null) return {err: 'invalid-slide'};
    var text, at;
    if (afterID === null || afterID === undefined || afterID === '') {
      var first = index.sections[0], lead = indentBefore(deck, first.start);
      text = deck.slice(0, first.start) + slide + '\n' + lead + deck.slice(first.start);
      at = 0;
    } else {
      var anchor = ids.indexOf(afterID);
      if (anchor < 0) return {err: 'no-anchor'};
      var after = index.sections[anchor];
      text = deck.slice(0, after.end) + '\n' + indentBefore(deck, after.start) + slide +
             deck.slice(after.end);
      at = anchor + 1;
    }
    var expected = ids.slice(0, at).concat([id], ids.slice(at));
    if (!keepsSlides(text, expected)) return {err: 'invalid-slide'};
    return {text: text, token: tokenOf(slide), existed: false};
  }

  // ---- Note edits ----------------------------------------------------------------------------
  // A note block starts at a "### " heading; the marker "<!-- id: <slide> -->" on the next line
  // names its slide; then come the field lines ("**Label:** value") and the note's text, up to
  // the next heading. A notes text whose blocks cannot be told apart safely (a block with two
  // markers, two blocks of one slide) is refused as "invalid-note-source".

  var NOTE_ID = /^[a-z0-9-]{1,128}$/;
  var NOTE_PREFIX = /^###[ \t]+[^\n]*\n[ \t]*<!--[ \t]*id:[ \t]*[a-z0-9-]+[ \t]*-->[ \t]*\n(?:\*\*[^\n]*\n)*/;

  function supportsNoteID(id) { return typeof id === 'string' && NOTE_ID.test(id); }

  function lf(text) { return text.replace(/\r\n?/g, '\n'); }

  // The headed blocks with their ranges, or null when a block is ambiguous.
  function splitNotes(md) {
    var parsed = noteBlocks(md), out = [], seen = Object.create(null), at = parsed.preamble.length;
    for (var i = 0; i < parsed.blocks.length; i++) {
      var b = parsed.blocks[i], markers = b.text.match(/<!--\s*id:\s*[a-z0-9\-]+\s*-->/g) || [];
      if (markers.length > 1) return null;
      if (b.id !== null) {
        if (seen[b.id]) return null;
        seen[b.id] = true;
      }
      out.push({id: b.id, start: at, end: at + b.text.length, text: b.text});
      at += b.text.length;
    }
    if (/<!--\s*id:\s*[a-z0-9\-]+\s*-->/.test(parsed.preamble)) return null;
    return out;
  }

  function blockOf(blocks, id) {
    for (var i = 0; i < blocks.length; i++) if (blocks[i].id === id) return blocks[i];
    return null;
  }

  // The token of a block's heading, marker and field lines (of '' without a block); null when a
  // block lacks that head.
  function fieldHashOf(block) {
    if (block === null) return tokenOf('');
    var m = NOTE_PREFIX.exec(lf(block));
    return m ? tokenOf(m[0]) : null;
  }

  // The note block of the slide, line ends made LF; null when there is none.
  function noteBlockOf(md, id) {
    if (md === null || md === undefined || !supportsNoteID(id)) return null;
    var blocks = splitNotes(String(md));
    if (blocks === null) return null;
    var b = blockOf(blocks, id);
    return b === null ? null : lf(b.text);
  }

  function lineBreaksBlocks(line) {
    return typeof line !== 'string' || /[\r\n]/.test(line) || /^###[ \t]/.test(line) ||
           /<!--\s*id:/.test(line);
  }

  // Writes the slide's note: heading, then the lines. With a hash (the field hash of the block
  // the editor started from) the current block must still have it ("stale-note"). An empty
  // heading with no lines removes the note. A new notes file starts with its language's title.
  function applyNote(md, id, code, heading, lines, hash) {
    if (!supportsNoteID(id)) return {err: 'unsupported-note-id'};
    if (md === null || md === undefined) md = '';
    if (typeof md !== 'string') return {err: 'invalid-note-source'};
    var blocks = splitNotes(md);
    if (blocks === null) return {err: 'invalid-note-source'};
    if (typeof heading !== 'string' || /[\r\n]/.test(heading)) return {err: 'note-heading-boundary'};
    if (!Array.isArray(lines) || lines.some(lineBreaksBlocks)) return {err: 'note-line-boundary'};
    var current = blockOf(blocks, id);
    if (hash !== null && hash !== undefined) {
      var known = fieldHashOf(current === null ? null : current.text);
      if (known === null) return {err: 'invalid-note-source'};
      if (hash !== known) return {err: 'stale-note'};
    }
    var remove = heading.trim() === '' && lines.every(function (l) { return l.trim() === ''; });
    var block = remove ? '' : '### ' + heading + '\n<!-- id: ' + id + ' -->\n' +
                              lines.map(function (l) { return l + '\n'; }).join('');
    if (current !== null) {
      var tail = /\n*$/.exec(lf(current.text))[0];
      if (block !== '' && tail.length > 1) block += tail.slice(1);
      return {text: md.slice(0, current.start) + block + md.slice(current.end)};
    }
    if (remove) return {text: md};
    if (md.trim() === '') return {text: '# Presenter notes (' + String(code) + ')\n\n' + block};
    var gap = /\n\n$/.test(md) ? '' : /\n$/.test(md) ? '\n' : '\n\n';
    return {text: md + gap + block};
  }

  // Removes the slide's note block; with a hash (the token of the whole block) only while the
  // block is still that one.
  function removeNoteBlock(md, id, hash) {
    if (!supportsNoteID(id)) return {err: 'unsupported-note-id'};
    if (md === null || md === undefined) return {text: ''};
    md = String(md);
    var blocks = splitNotes(md);
    if (blocks === null) return {err: 'invalid-note-source'};
    var current = blockOf(blocks, id);
    if (current === null) return {text: md};
    if (hash !== null && hash !== undefined && hash !== tokenOf(lf(current.text))) return {err: 'stale-note'};
    return {text: md.slice(0, current.start) + md.slice(current.end)};
  }

  Dudodozo.applyEdit = function (deck, id, html, token) { return applyEdit(deck, id, html, token); };
  Dudodozo.insertSlide = function (deck, id, afterID, html, docRev) {
    return insertSlide(deck, id, afterID, html, docRev);
  };
  Dudodozo.applyNote = function (md, id, code, heading, lines, hash) {
    return applyNote(md, id, code, heading, lines, hash);
  };
  Dudodozo.noteBlockOf = function (md, id) { return noteBlockOf(md, id); };
  Dudodozo.removeNoteBlock = function (md, id, hash) { return removeNoteBlock(md, id, hash); };
  Dudodozo.supportsNoteID = function (id) { return supportsNoteID(id); };

  // ---- Operations the coordinator has not taken over yet ------------------------------------

  function notSupported() { return {err: 'not-supported'}; }
  Dudodozo.applyState = function (deck, state) { return notSupported(); };
  Dudodozo.applyAgentMutation = function (deck, mutation) { return notSupported(); };
  Dudodozo.buildRenderProjection = function (deck) { return notSupported(); };
  Dudodozo.buildHandout = function (deck, hidden) { return notSupported(); };

  Dudodozo.tokenOf = function (text) { return tokenOf(text); };
  Dudodozo.tokensOf = function (text) { return tokensOf(text); };
  Dudodozo.sectionsOf = function (text) { return sectionsOf(text); };
  Dudodozo.reorderNotes = function (deck, md) { return reorderNotes(deck, md); };
  Dudodozo.parseNotes = function (md, fields) { return parseNotes(md, fields); };
  Dudodozo.notesJS = notesJS;
  Dudodozo.buildPresented = function (deck, hidden) { return buildPresented(deck, hidden); };
  Dudodozo.hiddenIDsOf = function (hidden, order) {
    var ids = hiddenIDs(hidden, Array.isArray(order) ? order : []);
    return ids === null ? {err: 'hidden-unreadable'} : ids;
  };
  Dudodozo.deckStyleOf = function (text) { return deckStyleOf(text); };
  Dudodozo.deckTitleOf = function (text) { return deckTitleOf(text); };
  Dudodozo.deckTitleInvalid = function (title) { return deckTitleInvalid(title); };

  Dudodozo.coordinatorABI = {version: 1, functions: {
    tokenOf: 1, tokensOf: 1, sectionsOf: 1, applyEdit: 4, insertSlide: 5, applyNote: 6, noteBlockOf: 2,
    removeNoteBlock: 3, applyState: 2, applyAgentMutation: 2, renumber: 1, reorderNotes: 2,
    parseNotes: 2, notesJS: 4, buildPresented: 2}, slideAdmissionVersion: 1};
  Dudodozo.exportABI = {version: 1, functions: {buildRenderProjection: 1, buildHandout: 2}};
})(globalThis);
/* Contextual clone identity surgery. Pure lexical spans; no IO. */
(function (root) {
  'use strict';
  var Dudodozo = root.Dudodozo = root.Dudodozo || {};

  // Regular expressions here mirror the application's ICU patterns character for character:
  // ICU's \s, \d and \b are Unicode-aware, so they are spelled out with Unicode classes.
  var WS = '[\\t\\n\\f\\r\\p{Z}]';
  var WORD = '[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]';
  var STRICT_SECTION = '<section(?!' + WORD + ')(?=[^>]*(?<!' + WORD + ')class="(?:[^"]*' + WS +
      ')?slide(?:' + WS + '[^"]*)?")(?=[^>]*(?<!' + WORD + ')data-id="([^"]+)")[^>]*>[\\s\\S]*?</section>';
  var FOOTER = '(<div class="foot"[^>]*>(?:(?!</div>)[\\s\\S])*?)(<span[^>]*>(?:\\p{Nd}+(?:/\\p{Nd}+)?|N/M)?</span>)(' +
      WS + '*</div>)';
  var HTML_SPACE = /[\t\n\f\r ]/;

  function allMatches(pattern, text) {
    var re = new RegExp(pattern, 'gu'), out = [], m;
    while ((m = re.exec(text)) !== null) {
      out.push(m);
      if (m[0] === '') re.lastIndex += 1;
    }
    return out;
  }

  function blank(text) { return text.replace(/[^\n]/g, ' '); }

  // Comments and the bodies of script, style and textarea elements are not markup: blanked
  // (same length) before slides are looked for, so that offsets stay those of the text.
  function maskInert(text) {
    return text.replace(/<!--[\s\S]*?(?:-->|$)|(<(script|style|textarea)\b[^>]*>)([\s\S]*?)(?=<\/\2\s*>|$)/giu,
      function (all, open, name, body) { return open === undefined ? blank(all) : open + blank(body); });
  }

  // The slides of a deck: every section element whose class holds the word "slide" and that
  // carries a data-id, up to the first "</section>" after it. Offsets are UTF-16 code units.
  function sectionIndex(text) {
    text = String(text);
    var matches = allMatches(STRICT_SECTION, maskInert(text)), sections = [], seen = Object.create(null);
    for (var i = 0; i < matches.length; i++) {
      var m = matches[i], id = m[1];
      if (seen[id]) return {err: 'duplicate-slide-id', id: id, slide: i + 1};
      seen[id] = true;
      sections.push({id: id, html: text.slice(m.index, m.index + m[0].length),
                     start: m.index, end: m.index + m[0].length});
    }
    if (sections.length === 0) return {err: 'no-slides'};
    return {sections: sections};
  }

  // Footers "<div class="foot">…<span>n</span></div>" carry the 1-based slide number. The
  // application rewrites footers with the same rule when it keeps its recent history, so this
  // must stay byte-identical to it.
  function renumber(text) {
    text = String(text);
    var slides = allMatches(STRICT_SECTION, text), seen = Object.create(null), unusable = false;
    var ranges = slides.map(function (m) {
      if (seen[m[1]]) unusable = true;
      seen[m[1]] = true;
      return [m.index, m.index + m[0].length];
    });
    var feet = allMatches(FOOTER, text), out = text;
    for (var k = feet.length - 1; k >= 0; k--) {
      var f = feet[k], n = null;
      if (unusable) n = k + 1;
      else if (ranges.length > 0) {
        for (var r = 0; r < ranges.length; r++) {
          if (f.index >= ranges[r][0] && f.index < ranges[r][1]) { n = r + 1; break; }
        }
      }
      if (n === null) continue;
      out = out.slice(0, f.index) + f[1] + '<span>' + n + '</span>' + f[3] + out.slice(f.index + f[0].length);
    }
    return {text: out};
  }

  // ---- Passive render plans -----------------------------------------------------------------
  // A plan is the page (or a stylesheet) with every reference to a picture or stylesheet replaced
  // by a token "dudodozo-resource:r<n>", scripts and event handlers removed, and addresses
  // outside the deck dropped; the rows say what each token stands for. The application captures
  // the rows' files itself and binds them back with materializePassiveRender.

  var TOKEN = 'dudodozo-resource:';
  var TOKEN_RE = /dudodozo-resource:(r[0-9]+)/g;

  function decodeEntities(text) {
    return text.replace(/&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|(amp|lt|gt|quot|apos));?/g,
      function (all, dec, hex, name) {
        if (name) return {amp: '&', lt: '<', gt: '>', quot: '"', apos: "'"}[name];
        var n = dec ? parseInt(dec, 10) : parseInt(hex, 16);
        return n > 0 && n <= 0x10ffff && (n < 0xd800 || n > 0xdfff) ? String.fromCodePoint(n) : '\ufffd';
      });
  }

  function escapeAttribute(text) { return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;'); }

  function directoryOf(path) {
    var slash = path.lastIndexOf('/');
    return slash < 0 ? [] : path.slice(0, slash).split('/');
  }

  // What a reference found in the file `base` stands for: a deck file, inline data, nothing to
  // fetch (an empty or fragment-only reference), or something outside the deck (dropped).
  function resolveReference(reference, base) {
    var text = reference.replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, '');
    if (text === '' || text[0] === '#') return {keep: true};
    if (/^data:/i.test(text)) return {inline: text};
    if (/^[A-Za-z][A-Za-z0-9+.\-]*:/.test(text) || text[0] === '/' || text[0] === '\\') return {drop: true};
    var cut = text.search(/[?#]/), path = cut < 0 ? text : text.slice(0, cut), rest = cut < 0 ? '' : text.slice(cut);
    var hash = rest.indexOf('#'), query = hash < 0 ? rest : rest.slice(0, hash), fragment = hash < 0 ? '' : rest.slice(hash);
    try { path = decodeURIComponent(path); } catch (e) { return {err: 'reference-encoding'}; }
    var parts = directoryOf(base), pieces = path.split('/');
    for (var i = 0; i < pieces.length; i++) {
      var piece = pieces[i];
      if (piece === '' || piece === '.') continue;
      if (piece === '..') {
        if (parts.length === 0) return {err: 'reference-outside-deck'};
        parts.pop();
      } else parts.push(piece);
    }
    if (parts.length === 0) return {drop: true};
    return {relativePath: parts.join('/'), query: query, fragment: fragment};
  }

  function Planner(base) { this.base = base; this.rows = []; this.err = null; }

  // Answers the text that replaces the reference: a token, the reference itself, or null when
  // it is dropped. A refusal is kept in this.err.
  Planner.prototype.reference = function (reference, kind) {
    var r = resolveReference(reference, this.base);
    if (r.err) { this.err = this.err || r.err; return null; }
    if (r.keep) return reference;
    if (r.drop) return null;
    var id = 'r' + this.rows.length;
    if (r.inline !== undefined) {
      this.rows.push({id: id, kind: kind, baseFile: this.base, inlineData: r.inline, requiresByteInspection: true});
    } else {
      this.rows.push({id: id, kind: kind, baseFile: this.base, relativePath: r.relativePath,
                      query: r.query, fragment: r.fragment, requiresByteInspection: true});
    }
    return TOKEN + id;
  };

  function cssStringEnd(css, i) {
    var quote = css[i];
    for (i++; i < css.length; i++) {
      if (css[i] === '\\') i++;
      else if (css[i] === quote) return i + 1;
    }
    return css.length;
  }

  // Plans the references of a piece of CSS: url(...) (a font when inside @font-face, else a
  // picture) and @import (a stylesheet).
  function planCSS(css, planner) {
    var out = '', i = 0, depth = 0, fontDepth = -1, pendingFont = false;
    while (i < css.length) {
      var c = css[i];
      if (c === '/' && css[i + 1] === '*') {
        var close = css.indexOf('*/', i + 2), stop = close < 0 ? css.length : close + 2;
        out += css.slice(i, stop); i = stop; continue;
      }
      if (c === '"' || c === "'") { var e = cssStringEnd(css, i); out += css.slice(i, e); i = e; continue; }
      if (c === '{') { depth++; if (pendingFont) { fontDepth = depth; pendingFont = false; } out += c; i++; continue; }
      if (c === '}') { if (depth === fontDepth) fontDepth = -1; depth--; out += c; i++; continue; }
      if (c === '@' && /^@font-face\b/i.test(css.slice(i, i + 11))) { pendingFont = true; out += css.slice(i, i + 10); i += 10; continue; }
      if (c === '@' && /^@import\b/i.test(css.slice(i, i + 8))) {
        var j = i + 7;
        while (j < css.length && /\s/.test(css[j])) j++;
        var value = null, end = j;
        if (css[j] === '"' || css[j] === "'") { end = cssStringEnd(css, j); value = css.slice(j + 1, end - 1); }
        else if (/^url\(/i.test(css.slice(j, j + 4))) {
          var k = j + 4;
          while (k < css.length && /\s/.test(css[k])) k++;
          if (css[k] === '"' || css[k] === "'") { var se = cssStringEnd(css, k); value = css.slice(k + 1, se - 1); k = se; }
          else { var ue = css.indexOf(')', k); value = css.slice(k, ue < 0 ? css.length : ue).trim(); k = ue < 0 ? css.length : ue; }
          while (k < css.length && css[k] !== ')') k++;
          end = Math.min(k + 1, css.length);
        }
        if (value !== null) {
          var token = planner.reference(value, 'stylesheet');
          var semi = css.indexOf(';', end), stmtEnd = semi < 0 ? css.length : semi + 1;
          if (token === null) { i = stmtEnd; continue; }
          out += '@import url("' + token + '")' + css.slice(end, stmtEnd); i = stmtEnd; continue;
        }
      }
      if ((c === 'u' || c === 'U') && /^url\(/i.test(css.slice(i, i + 4)) && !/[A-Za-z0-9_\-\u0080-\uffff]/.test(css[i - 1] || ' ')) {
        var p = i + 4;
        while (p < css.length && /\s/.test(css[p])) p++;
        var ref, after;
        if (css[p] === '"' || css[p] === "'") { var qe = cssStringEnd(css, p); ref = css.slice(p + 1, qe - 1); after = qe; }
        else { var pe = p; while (pe < css.length && !/[\s)"']/.test(css[pe])) pe++; ref = css.slice(p, pe); after = pe; }
        while (after < css.length && css[after] !== ')') after++;
        var planned = planner.reference(ref, fontDepth > 0 ? 'font' : 'image');
        out += planned === null ? 'none' : 'url("' + planned + '")';
        i = Math.min(after + 1, css.length);
        continue;
      }
      out += c; i++;
    }
    return out;
  }

  var DROPPED_URL_ATTRIBUTES = {src: 1, srcset: 1, href: 1, 'xlink:href': 1, poster: 1, data: 1, action: 1,
    formaction: 1, background: 1, lowsrc: 1, ping: 1, codebase: 1, archive: 1, manifest: 1, longdesc: 1, cite: 1};

  function parseTag(html, i) {
    // i is at "<" followed by a letter; answers {name, attrs: [{name, raw, value, quoted}], selfClosing, end}.
    var j = i + 1;
    while (j < html.length && !HTML_SPACE.test(html[j]) && html[j] !== '/' && html[j] !== '>') j++;
    var tag = {name: html.slice(i + 1, j).toLowerCase(), attrs: [], selfClosing: false, end: html.length};
    while (j < html.length) {
      var c = html[j];
      if (c === '>') { tag.end = j + 1; return tag; }
      if (HTML_SPACE.test(c)) { j++; continue; }
      if (c === '/') { if (html[j + 1] === '>') tag.selfClosing = true; j++; continue; }
      var n = j;
      while (j < html.length && !HTML_SPACE.test(html[j]) && html[j] !== '/' && html[j] !== '=' && html[j] !== '>') j++;
      if (j === n) { j++; continue; }
      var attr = {name: html.slice(n, j).toLowerCase(), raw: html.slice(n, j), value: null, quoted: false};
      var k = j;
      while (k < html.length && HTML_SPACE.test(html[k])) k++;
      if (html[k] === '=') {
        k++;
        while (k < html.length && HTML_SPACE.test(html[k])) k++;
        if (html[k] === '"' || html[k] === "'") {
          var q = html.indexOf(html[k], k + 1), stop = q < 0 ? html.length : q;
          attr.value = html.slice(k + 1, stop); j = q < 0 ? html.length : q + 1;
        } else {
          var v = k;
          while (k < html.length && !HTML_SPACE.test(html[k]) && html[k] !== '>') k++;
          attr.value = html.slice(v, k); j = k;
        }
      }
      tag.attrs.push(attr);
    }
    return tag;
  }

  function writeTag(tag) {
    var out = '<' + tag.name;
    tag.attrs.forEach(function (a) {
      out += ' ' + a.raw + (a.value === null ? '' : '="' + (a.escaped ? a.value : escapeAttribute(decodeEntities(a.value))) + '"');
    });
    return out + (tag.selfClosing ? ' />' : '>');
  }

  function planTag(tag, planner) {
    var rel = '';
    tag.attrs.forEach(function (a) { if (a.name === 'rel' && a.value !== null) rel = a.value.toLowerCase(); });
    if (tag.name === 'meta' && tag.attrs.some(function (a) { return a.name === 'http-equiv'; })) return '';
    var kept = [];
    tag.attrs.forEach(function (a) {
      if (/^on/.test(a.name)) return;
      if (a.name === 'style' && a.value !== null) {
        kept.push({raw: a.raw, value: escapeAttribute(planCSS(decodeEntities(a.value), planner)), escaped: true});
        return;
      }
      if (!DROPPED_URL_ATTRIBUTES[a.name] || a.value === null) { kept.push(a); return; }
      var value = decodeEntities(a.value), kind = null;
      if (tag.name === 'img' && a.name === 'src') kind = 'image';
      else if ((tag.name === 'image' || tag.name === 'feimage') && (a.name === 'href' || a.name === 'xlink:href')) kind = 'image';
      else if (tag.name === 'link' && a.name === 'href' && /(^|\s)stylesheet(\s|$)/.test(rel)) kind = 'stylesheet';
      if (kind !== null) {
        var token = planner.reference(value, kind);
        if (token !== null) kept.push({raw: a.raw, value: escapeAttribute(token), escaped: true});
        return;
      }
      if (/^[\t\n\f\r ]*#/.test(value)) kept.push(a);
    });
    tag.attrs = kept;
    return writeTag(tag);
  }

  function planHTML(html, planner) {
    var out = '', i = 0;
    while (i < html.length) {
      var lt = html.indexOf('<', i);
      if (lt < 0) { out += html.slice(i); break; }
      out += html.slice(i, lt); i = lt;
      if (html.startsWith('<!--', i)) {
        var close = html.indexOf('-->', i + 4), stop = close < 0 ? html.length : close + 3;
        out += html.slice(i, stop); i = stop; continue;
      }
      if (!/[A-Za-z]/.test(html[i + 1] || '')) {
        var gt = html[i + 1] === '/' || html[i + 1] === '!' || html[i + 1] === '?' ? html.indexOf('>', i) : i;
        var stop2 = gt < 0 ? html.length : gt + 1;
        out += html.slice(i, stop2); i = stop2; continue;
      }
      var tag = parseTag(html, i);
      i = tag.end;
      if (/^(script|style|textarea|title)$/.test(tag.name) && !tag.selfClosing) {
        var re = new RegExp('</' + tag.name + '(?=[\\t\\n\\f\\r />]|$)', 'ig');
        re.lastIndex = i;
        var m = re.exec(html), contentEnd = m ? m.index : html.length;
        var content = html.slice(i, contentEnd);
        var closeEnd = m ? html.indexOf('>', contentEnd) : -1;
        closeEnd = m ? (closeEnd < 0 ? html.length : closeEnd + 1) : html.length;
        if (tag.name !== 'script') {
          out += planTag(tag, planner) + (tag.name === 'style' ? planCSS(content, planner) : content) +
                 html.slice(contentEnd, closeEnd);
        }
        i = closeEnd;
        continue;
      }
      out += planTag(tag, planner);
    }
    return out;
  }

  function planPassiveRender(html, base) {
    html = String(html); base = String(base);
    if (html.indexOf(TOKEN) >= 0) return {err: 'reserved-token'};
    var index = sectionIndex(html);
    if (index.err) return {err: index.err};
    var planner = new Planner(base), planned = planHTML(html, planner);
    if (planner.err) return {err: planner.err};
    var ids = index.sections.map(function (s) { return s.id; });
    return {policyVersion: 1, requiresCapture: true, planHTML: planned, resources: planner.rows,
            slideIDs: ids, pageKind: 'slides', pageCount: ids.length};
  }

  function planPassiveCSS(css, base) {
    css = String(css); base = String(base);
    if (css.indexOf(TOKEN) >= 0) return {err: 'reserved-token'};
    var planner = new Planner(base), planned = planCSS(css, planner);
    if (planner.err) return {err: planner.err};
    return {policyVersion: 1, requiresCapture: true, planCSS: planned, resources: planner.rows};
  }

  function utf8Length(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
      else n += 3;
    }
    return n;
  }

  // A fragment travels inside a quoted attribute or a CSS url(): characters that could end
  // either are percent-encoded.
  function safeFragment(fragment) {
    return fragment.replace(/[^A-Za-z0-9\-._~!$*+,;=:@\/?#%]/g, function (c) {
      return utf8Bytes(c).map(function (b) { return '%' + (b < 16 ? '0' : '') + b.toString(16).toUpperCase(); }).join('');
    });
  }

  function utf8Bytes(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.codePointAt(i);
      if (c > 0xffff) i++;
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return out;
  }

  function materialize(text, owner, rows, limit, key) {
    if (typeof text !== 'string' || !Array.isArray(rows) || typeof limit !== 'number') return {err: 'input'};
    var bound = Object.create(null), used = [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      if (!row || typeof row.id !== 'string' || typeof row.uri !== 'string' || typeof row.fragment !== 'string') return {err: 'binding'};
      bound[row.id] = row.uri + safeFragment(row.fragment);
      used.push(row.id);
    }
    var unbound = false;
    var out = text.replace(TOKEN_RE, function (all, id) {
      if (bound[id] === undefined) { unbound = true; return ''; }
      return bound[id];
    });
    if (unbound) return {err: 'unbound-token'};
    if (utf8Length(out) > limit) return {err: 'limit'};
    var result = {materializationVersion: 1, usedIDs: used, browserReady: false, requiresCSP: true};
    result[key] = out;
    return result;
  }

  // ---- Read-only style context --------------------------------------------------------------
  // The style context tells an assistant how one slide looks without a browser: the slide with its
  // pictures replaced by media-plan references, the deck's shared stylesheets and the elements
  // around the slide. The helpers are the scanner and plan those two functions are built on; they
  // throw (refuse) rather than answer, and the two public functions turn every throw into a
  // refusal of their own.

  var RENDER_TOKEN = 'dudodozo-render-resource:';
  var CONTEXT_TOKEN = 'dudodozo-native-media-plan:';
  var RAW_TEXT = {script: 1, style: 1, textarea: 1, title: 1, xmp: 1, iframe: 1, noembed: 1, noframes: 1};

  function wordSet(words) {
    var set = Object.create(null);
    words.split(' ').forEach(function (w) { set[w] = true; });
    return set;
  }

  function refuse(code) { throw new Error(code); }

  function renderUTF8Bytes(text) { return utf8Length(String(text)); }

  function renderEntity(raw) { return decodeEntities(String(raw)); }

  function renderQuote(value) { return '"' + escapeAttribute(String(value)) + '"'; }

  // patches: [start, end, replacement] over disjoint ranges, in any order.
  function apply(text, patches) {
    var sorted = patches.slice().sort(function (a, b) { return b[0] - a[0]; }), out = text;
    sorted.forEach(function (p) { out = out.slice(0, p[0]) + p[2] + out.slice(p[1]); });
    return out;
  }

  // A media plan: url() answers what to write in place of a reference ("dudodozo-render-resource:"
  // and the plan identifier for a planned picture) and collects the planned media in resources.
  // A reference that names nothing in the deck (another site, an absolute path) cannot be planned
  // and is refused. `resolve`, when given, replaces the whole resolution.
  function renderPlan(baseFile, resolve) {
    var planner = new Planner(String(baseFile));
    var plan = {resources: planner.rows};
    plan.url = resolve ? function (value, kind) { return resolve(String(value), kind); } : function (value, kind, owner) {
      planner.base = owner === undefined ? String(baseFile) : String(owner);
      var answer = planner.reference(String(value), kind);
      if (planner.err) refuse(planner.err);
      if (answer === null) refuse('context-unsupported-resource');
      return answer.indexOf(TOKEN) === 0 ? RENDER_TOKEN + answer.slice(TOKEN.length) : answer;
    };
    return plan;
  }

  function parseScanTag(text, lt, nameStart, close) {
    var k = nameStart;
    while (k < text.length && !/[\t\n\f\r \/>]/.test(text[k])) k++;
    var tag = {name: text.slice(nameStart, k).toLowerCase(), close: close, self: false, start: lt, end: -1, attrs: []};
    while (k < text.length) {
      var c = text[k];
      if (c === '>') { tag.end = k + 1; return tag; }
      if (HTML_SPACE.test(c)) { k++; continue; }
      if (c === '/') { if (text[k + 1] === '>') tag.self = true; k++; continue; }
      var a = k;
      while (k < text.length && !/[\t\n\f\r \/=>]/.test(text[k])) k++;
      if (k === a) { k++; continue; }
      var attr = {name: text.slice(a, k).toLowerCase(), value: null, start: -1, end: -1};
      var v = k;
      while (v < text.length && HTML_SPACE.test(text[v])) v++;
      if (text[v] === '=') {
        v++;
        while (v < text.length && HTML_SPACE.test(text[v])) v++;
        var q = text[v];
        if (q === '"' || q === "'") {
          var e = text.indexOf(q, v + 1);
          if (e < 0) return null;
          attr.quote = q; attr.start = v + 1; attr.end = e; k = e + 1;
        } else {
          var s = v;
          while (v < text.length && !HTML_SPACE.test(text[v]) && text[v] !== '>') v++;
          attr.start = s; attr.end = v; k = v;
        }
        attr.value = text.slice(attr.start, attr.end);
      }
      if (!close) tag.attrs.push(attr);
    }
    return null;
  }

  // Tags in document order and the content ranges of style elements. Comments, declarations and
  // the text of raw-text elements hold no tags. Unfinished markup is refused unless `lenient`.
  function scanHTML(text, lenient) {
    text = String(text);
    var tags = [], styles = [], i = 0;
    function unfinished() { if (!lenient) refuse('context-markup'); i = text.length; }
    while (i < text.length) {
      var lt = text.indexOf('<', i);
      if (lt < 0) break;
      var closer = text.startsWith('<!--', lt) ? '-->' : text.startsWith('<![CDATA[', lt) ? ']]>' :
                   text[lt + 1] === '!' || text[lt + 1] === '?' ? '>' : null;
      if (closer !== null) {
        var found = text.indexOf(closer, lt + 2);
        if (found < 0) unfinished();
        else i = found + closer.length;
        continue;
      }
      var close = text[lt + 1] === '/', nameStart = close ? lt + 2 : lt + 1;
      if (!/[A-Za-z]/.test(text[nameStart] || '')) { i = lt + 1; continue; }
      var tag = parseScanTag(text, lt, nameStart, close);
      if (tag === null) { unfinished(); continue; }
      tags.push(tag);
      i = tag.end;
      if (!close && !tag.self && RAW_TEXT[tag.name]) {
        var re = new RegExp('</' + tag.name + '(?=[\\t\\n\\f\\r />])', 'ig');
        re.lastIndex = i;
        var m = re.exec(text);
        if (!m) { unfinished(); continue; }
        if (tag.name === 'style') styles.push({start: i, end: m.index});
        i = m.index;
      }
    }
    return {tags: tags, styles: styles};
  }

  function firstAttr(tag, name) {
    for (var i = 0; i < tag.attrs.length; i++) if (tag.attrs[i].name === name) return tag.attrs[i];
    return null;
  }

  // The decoded value of the first attribute of that name; "" without a value, null when absent.
  function attrValue(tag, name) {
    var a = firstAttr(tag, name);
    return a === null ? null : a.value === null ? '' : renderEntity(a.value);
  }

  // CSS with every reference resolved through the plan. Active CSS (script-bearing constructs,
  // references the planner does not see, a reference or import spelled with escapes so that the
  // planner would miss it) is refused; an inline declaration list may hold no rule or at-rule.
  var ACTIVE_CSS = /expression[\t\n\f\r ]*\(|javascript:|-moz-binding|behavior[\t\n\f\r ]*:|image-set[\t\n\f\r ]*\(|(?:^|[^A-Za-z0-9_\-])src[\t\n\f\r ]*\(|@namespace/i;
  var URL_FUNCTION = /(?:^|[^A-Za-z0-9_\-\u0080-\uffff])url\(/gi;
  function occurrences(pattern, text) { return (text.match(pattern) || []).length; }

  function passiveCSS(css, plan, baseFile, inline) {
    css = String(css);
    var bare = css.replace(/\/\*[\s\S]*?(?:\*\/|$)|"(?:\\[\s\S]|[^"\\\n])*(?:"|$)|'(?:\\[\s\S]|[^'\\\n])*(?:'|$)/g, ' ');
    var plain = bare.replace(/\\(?:([0-9a-fA-F]{1,6})[\t\n\f\r ]?|([\s\S]))/g, function (all, hex, ch) {
      if (!hex) return ch;
      var n = parseInt(hex, 16);
      return String.fromCodePoint(n > 0 && n <= 0x10ffff ? n : 0xfffd);
    });
    if (ACTIVE_CSS.test(plain) || occurrences(URL_FUNCTION, plain) !== occurrences(URL_FUNCTION, bare) ||
        occurrences(/@import/gi, plain) !== occurrences(/@import/gi, bare) || (inline && /[{}@<]/.test(plain))) {
      refuse('context-css-active');
    }
    return planCSS(css, {reference: function (value, kind) { return plan.url(value, kind, baseFile); }});
  }

  var VOID_ELEMENTS = wordSet('area base br col embed hr img input link meta param source track wbr');
  var CLOSED_IMPLICITLY = wordSet('p li dt dd rt rp option optgroup td th tr thead tbody tfoot');
  var P_CLOSERS = wordSet('address article aside blockquote div dl fieldset footer form h1 h2 h3 h4 h5 h6 ' +
                          'header hr main nav ol p pre section table ul');
  var NOT_AN_ANCESTOR = wordSet('head table caption colgroup thead tbody tfoot tr td th select datalist optgroup ' +
                                'option template frameset svg math');
  var ANCESTOR_REFERENCES = wordSet('background src srcset imagesrcset poster data href xlink:href');
  var ACTIVE_ELEMENTS = wordSet('script iframe object embed video audio source track applet');
  var PAINT_ATTRIBUTES = wordSet('fill stroke filter clip-path mask marker-start marker-mid marker-end cursor');
  var MAX_OPEN = 32;

  // Removes the topmost element named in `names` and everything above it, unless a barrier
  // comes first.
  function closeNearest(stack, names, barriers) {
    for (var i = stack.length - 1; i >= 0; i--) {
      if (names[stack[i].name]) { stack.length = i; return; }
      if (barriers[stack[i].name]) return;
    }
  }

  var P_BARRIERS = wordSet('html body table td th button');
  function applyImpliedEnds(stack, name) {
    if (P_CLOSERS[name]) closeNearest(stack, {p: true}, P_BARRIERS);
    else if (name === 'li') closeNearest(stack, {li: true}, wordSet('ul ol menu'));
    else if (name === 'dt' || name === 'dd') closeNearest(stack, {dt: true, dd: true}, {dl: true});
    else if (name === 'td' || name === 'th') closeNearest(stack, {td: true, th: true}, {tr: true, table: true});
    else if (name === 'tr') {
      closeNearest(stack, {td: true, th: true}, {table: true});
      closeNearest(stack, {tr: true}, {table: true});
    } else if (name === 'option') closeNearest(stack, {option: true}, {select: true, datalist: true});
  }

  function closeIn(stack, name) {
    while (stack.length && stack[stack.length - 1].name !== name && CLOSED_IMPLICITLY[stack[stack.length - 1].name]) stack.pop();
    if (!stack.length || stack[stack.length - 1].name !== name) refuse('context-ancestor-shape');
    stack.pop();
  }

  function foreignOpen(stacks) {
    return stacks.some(function (stack) {
      return stack.some(function (t) { return t.name === 'svg' || t.name === 'math'; });
    });
  }

  function checkSelfClosing(tag, stacks) {
    if (tag.self && !VOID_ELEMENTS[tag.name] && tag.name !== 'svg' && tag.name !== 'math' && !foreignOpen(stacks)) {
      refuse('context-ancestor-shape');
    }
  }

  function openIn(stack, tag) {
    applyImpliedEnds(stack, tag.name);
    if (tag.self || VOID_ELEMENTS[tag.name]) return;
    if (stack.length >= MAX_OPEN) refuse('context-too-large');
    stack.push(tag);
  }

  function contextStylePlanOrThrow(text, baseFile, documentText, selectedRange, maximumBytes) {
    var used = 0, hasDependencies = false;
    if (typeof maximumBytes !== 'number' || !Number.isInteger(maximumBytes) || maximumBytes < 0 || maximumBytes > 4194304) {
      refuse('context-too-large');
    }
    function budget(value, limit) {
      if (value === null) return;
      var n = renderUTF8Bytes(value);
      if (n > limit || n > maximumBytes - used) refuse('context-too-large');
      used += n;
    }
    if (typeof text !== 'string' || typeof documentText !== 'string' || !Array.isArray(selectedRange) ||
        selectedRange.length !== 2) {
      refuse('context-source-range');
    }
    var from = selectedRange[0], to = selectedRange[1];
    if (!Number.isInteger(from) || !Number.isInteger(to) || from < 0 || from > to || to > documentText.length ||
        documentText.slice(from, to) !== text) {
      refuse('context-source-range');
    }
    if (documentText.indexOf(CONTEXT_TOKEN) >= 0) refuse('context-reserved-media-reference');

    var ids = Object.create(null);
    function checkFragment(reference) {
      if (reference[0] !== '#' || reference.indexOf('%') >= 0 || ids[reference.slice(1)] !== 1) hasDependencies = true;
    }
    var plan = renderPlan(baseFile);
    var media = {resources: plan.resources, url: function (value, kind, owner) {
      if (kind !== 'image') refuse('context-unsupported-resource');
      value = String(value);
      if (value.replace(/^[\t\n\f\r ]+/, '')[0] === '#') checkFragment(value.replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, ''));
      var answer = plan.url(value, kind, owner);
      if (plan.resources.length > 128) refuse('context-too-large');
      var m = /^dudodozo-render-resource:(r[0-9]+)/.exec(answer);
      return m ? CONTEXT_TOKEN + m[1] + ';' + answer.slice(m[0].length) : answer;
    }};
    function passive(css, inline) { return passiveCSS(css, media, baseFile, inline); }

    if (renderUTF8Bytes(text) > maximumBytes) refuse('context-too-large');
    var slide = scanHTML(text, false), page = scanHTML(documentText, false);
    var index = Dudodozo.sectionIndex(documentText);
    if (index.err) refuse('context-section-index');
    var others = index.sections.filter(function (s) { return s.start !== from; });
    function otherAt(position) {
      var lo = 0, hi = others.length - 1, found = -1;
      while (lo <= hi) {
        var mid = (lo + hi) >> 1;
        if (others[mid].start <= position) { found = mid; lo = mid + 1; } else hi = mid - 1;
      }
      return found >= 0 && others[found].end > position ? others[found] : null;
    }

    budget(text, maximumBytes);

    slide.tags.forEach(function (tag) {
      if (tag.close) return;
      var id = firstAttr(tag, 'id');
      if (id === null) return;
      if (id.value === null) { hasDependencies = true; return; }
      var key = renderEntity(id.value);
      ids[key] = (ids[key] || 0) + 1;
    });

    var sharedStyles = [];
    page.styles.forEach(function (style) {
      if (style.start >= from && style.end <= to) return;
      if (sharedStyles.length >= 32) refuse('context-too-large');
      var owners = page.tags.filter(function (t) { return !t.close && t.name === 'style' && t.end === style.start; });
      if (owners.length !== 1) refuse('context-style-owner');
      var owner = owners[0], mediaText = attrValue(owner, 'media'), type = attrValue(owner, 'type');
      budget(mediaText, 4096);
      budget(type, 256);
      if (type !== null && type.trim() !== '' && type.trim().toLowerCase() !== 'text/css') hasDependencies = true;
      owner.attrs.forEach(function (a) { if (!{type: 1, media: 1, id: 1, 'class': 1, nonce: 1}[a.name]) hasDependencies = true; });
      var content = documentText.slice(style.start, style.end);
      budget(content, maximumBytes);
      sharedStyles.push({css: passive(content, false), media: mediaText === null ? '' : mediaText});
    });

    page.tags.forEach(function (tag) {
      if (tag.close || (tag.start >= from && tag.start < to)) return;
      if (tag.name === 'base') hasDependencies = true;
      var rel = attrValue(tag, 'rel');
      if (tag.name === 'link' && rel !== null && rel.toLowerCase().split(/[\t\n\f\r ]+/).indexOf('stylesheet') >= 0) {
        hasDependencies = true;
      }
    });

    var main = [], skip = [], skipped = null, ancestors = null, seen = {};
    for (var t = 0; t < page.tags.length && ancestors === null; t++) {
      var tag = page.tags[t], other = otherAt(tag.start);
      if (other !== null && tag.start < from) {
        if (other !== skipped) {
          if (skip.length) refuse('context-ancestor-shape');
          skipped = other;
        }
        if (tag.close) closeIn(skip, tag.name);
        else { checkSelfClosing(tag, [main, skip]); openIn(skip, tag); }
        continue;
      }
      if (skipped !== null) {
        if (skip.length) refuse('context-ancestor-shape');
        skipped = null;
      }
      if (tag.start === from && !tag.close) {
        applyImpliedEnds(main, tag.name);
        if (main.length < 2 || main[0].name !== 'html' || main[1].name !== 'body' ||
            main.some(function (e) { return NOT_AN_ANCESTOR[e.name]; })) {
          refuse('context-ancestor-shape');
        }
        ancestors = main.slice();
        break;
      }
      if (tag.start >= from) break;
      if (tag.close) { closeIn(main, tag.name); continue; }
      if (tag.name === 'body' && main.length && main[main.length - 1].name === 'head') main.pop();
      if (tag.name === 'html' || tag.name === 'body') {
        if (seen[tag.name]) refuse('context-ancestor-shape');
        seen[tag.name] = true;
      }
      if (tag.name === 'foreignobject' || tag.name === 'annotation-xml') refuse('context-ancestor-shape');
      checkSelfClosing(tag, [main]);
      openIn(main, tag);
    }
    if (ancestors === null) refuse('context-ancestor-range');

    var enclosing = ancestors.map(function (element) {
      budget(element.name, 256);
      element.attrs.forEach(function (a) { if (ANCESTOR_REFERENCES[a.name]) hasDependencies = true; });
      var className = attrValue(element, 'class'), elementID = attrValue(element, 'id'), style = attrValue(element, 'style');
      var language = attrValue(element, 'lang'), direction = attrValue(element, 'dir');
      budget(className, 4096);
      budget(elementID, 4096);
      budget(style, 65536);
      budget(language, 4096);
      budget(direction, 64);
      return {tagName: element.name, className: className, elementID: elementID,
              inlineStyle: style === null ? null : passive(style, true), language: language, direction: direction,
              hidden: firstAttr(element, 'hidden') !== null};
    });

    var patches = [];
    function patchValue(attr, value) {
      if (value === renderEntity(attr.value)) return;
      var q = attr.quote ? 1 : 0;
      patches.push([attr.start - q, attr.end + q, renderQuote(value)]);
    }
    slide.tags.forEach(function (tag) {
      if (tag.close) return;
      if (ACTIVE_ELEMENTS[tag.name]) hasDependencies = true;
      tag.attrs.forEach(function (a) {
        var name = a.name;
        if (name === 'srcset' || name === 'imagesrcset' || name === 'poster' || name === 'data') { hasDependencies = true; return; }
        if (name === 'src' || name === 'background') {
          if (a.value === null || (name === 'src' && tag.name !== 'img')) { hasDependencies = true; return; }
          patchValue(a, media.url(renderEntity(a.value), 'image'));
          return;
        }
        if ((name === 'href' || name === 'xlink:href') && tag.name !== 'a') {
          if (a.value === null) { hasDependencies = true; return; }
          if (tag.name === 'image' || tag.name === 'feimage') patchValue(a, media.url(renderEntity(a.value), 'image'));
          else checkFragment(renderEntity(a.value));
          return;
        }
        if (name === 'style' || PAINT_ATTRIBUTES[name]) {
          if (a.value === null) { hasDependencies = true; return; }
          if (name === 'style') { patchValue(a, passive(renderEntity(a.value), true)); return; }
          var prefix = name + ':', declared = passive(prefix + renderEntity(a.value), true);
          patchValue(a, declared.slice(prefix.length));
        }
      });
    });
    slide.styles.forEach(function (style) {
      var content = text.slice(style.start, style.end), planned = passive(content, false);
      if (planned !== content) patches.push([style.start, style.end, planned]);
    });

    return {hasDependencies: hasDependencies, html: apply(text, patches), sharedStyles: sharedStyles,
            ancestors: enclosing, resources: plan.resources};
  }

  function contextStylePlan(text, baseFile, documentText, selectedRange, maximumBytes) {
    try {
      return contextStylePlanOrThrow(text, baseFile, documentText, selectedRange, maximumBytes);
    } catch (e) {
      return {err: e && e.message === 'context-too-large' ? 'context-too-large' : 'context-dependencies-unavailable'};
    }
  }

  var SVG_ELEMENTS = wordSet('svg g defs symbol use title desc path rect circle ellipse polygon polyline line text ' +
    'tspan textpath lineargradient radialgradient stop pattern clippath mask filter fegaussianblur feoffset feblend ' +
    'fecolormatrix fecomponenttransfer fefuncr fefuncg fefuncb fefunca femerge femergenode fecomposite feflood ' +
    'femorphology feconvolvematrix fediffuselighting fespecularlighting fedistantlight fepointlight fespotlight ' +
    'feturbulence fedisplacementmap fetile style');

  // True only for one self-contained SVG picture that runs nothing and loads nothing.
  function svgIsPassiveOrThrow(text) {
    if (typeof text !== 'string' || renderUTF8Bytes(text) > 1048576 || /<![\t\n\f\r ]*(?:doctype|entity)/i.test(text)) return false;
    text = text.replace(/^[\t\n\f\r ]*<\?xml[\t\n\f\r ][^?]*\?>/i, '');
    var scan = scanHTML(text, false);
    if (scan.tags.length === 0) return false;
    var ids = Object.create(null);
    scan.tags.forEach(function (tag) {
      if (tag.close) return;
      var id = firstAttr(tag, 'id');
      if (id === null) return;
      if (id.value === null) refuse('svg-id');
      var key = renderEntity(id.value);
      ids[key] = (ids[key] || 0) + 1;
    });
    var plan = renderPlan('image.svg', function (value) {
      if (value[0] !== '#' || ids[value.slice(1)] !== 1) refuse('svg-reference');
      return value;
    });
    var open = [], roots = 0;
    for (var i = 0; i < scan.tags.length; i++) {
      var tag = scan.tags[i];
      if (!SVG_ELEMENTS[tag.name]) return false;
      if (tag.close) {
        if (!open.length || open[open.length - 1] !== tag.name) return false;
        open.pop();
        continue;
      }
      if (open.length === 0) {
        if (tag.name !== 'svg' || roots > 0) return false;
        roots++;
      }
      if (open.length >= MAX_OPEN) return false;
      for (var j = 0; j < tag.attrs.length; j++) {
        var a = tag.attrs[j], name = a.name;
        if (/^on/.test(name) || name === 'src' || name === 'srcset' || name === 'data' || name === 'xml:base') return false;
        if (name === 'href' || name === 'xlink:href' || name === 'style' || PAINT_ATTRIBUTES[name]) {
          if (a.value === null) return false;
          var value = renderEntity(a.value);
          if (name === 'href' || name === 'xlink:href') plan.url(value, 'image');
          else passiveCSS(name === 'style' ? value : name + ':' + value, plan, 'image.svg', true);
        }
      }
      if (!tag.self) open.push(tag.name);
    }
    scan.styles.forEach(function (style) { passiveCSS(text.slice(style.start, style.end), plan, 'image.svg', false); });
    return roots === 1 && open.length === 0 && plan.resources.length === 0;
  }

  function contextSVGImageIsPassive(text) {
    try { return svgIsPassiveOrThrow(text) === true; } catch (e) { return false; }
  }

  Dudodozo.sectionIndex = function (text) { return sectionIndex(text); };
  Dudodozo.renumber = function (text) { return renumber(text); };
  Dudodozo.planPassiveRender = function (html, base) { return planPassiveRender(html, base); };
  Dudodozo.planPassiveCSS = function (css, base) { return planPassiveCSS(css, base); };
  Dudodozo.materializePassiveRender = function (html, owner, rows, limit) {
    return materialize(html, owner, rows, limit, 'materializedHTML');
  };
  Dudodozo.materializePassiveCSS = function (css, owner, rows, limit) {
    return materialize(css, owner, rows, limit, 'materializedCSS');
  };
  Dudodozo.contextStylePlan = function (text, baseFile, documentText, selectedRange, maximumBytes) {
    return contextStylePlan(text, baseFile, documentText, selectedRange, maximumBytes);
  };
  Dudodozo.contextSVGImageIsPassive = function (text) { return contextSVGImageIsPassive(text); };
  Dudodozo.renderPolicyABI = {version: 1, output: 'uncaptured-plan'};
  Dudodozo.renderMaterializationABI = {version: 1, output: 'materialized-inert', browserReady: false};

  // The values of the id attributes the markup declares, in document order.
  Dudodozo.declaredHTMLIDs=function (html) {
    var masked = maskInert(String(html)), ids = [], m, re = /<[A-Za-z][^>]*?[\t\n\f\r ]id[\t\n\f\r ]*=[\t\n\f\r ]*("([^"]*)"|'([^']*)'|([^\t\n\f\r >]+))/g;
    while ((m = re.exec(masked)) !== null) ids.push(decodeEntities(m[2] !== undefined ? m[2] : m[3] !== undefined ? m[3] : m[4]));
    return ids;
  };
})(globalThis);

/* DUDODOZO-PURE-END */

/*
 * The page's channel to the application (only in a page, never in the pure block): the realm
 * announcement, page writes ("deckWrite") and deck service requests ("deckService"), and the
 * functions the application calls back. The application's bootstrap script gives the page its
 * native token and slug in window.__deckNativeBootstrap before this runs.
 */
(function (root) {
  'use strict';
  if (typeof root.document === 'undefined') return;
  var Dudodozo = root.Dudodozo = root.Dudodozo || {};
  var phases = { planning: true, applying: true, readopting: true };

  function randomRealmID() {
    var bytes = new Uint8Array(16);
    if (root.crypto && root.crypto.getRandomValues) {
      root.crypto.getRandomValues(bytes);
    } else {
      for (var i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    }
    var hex = '';
    for (var j = 0; j < bytes.length; j++) hex += (bytes[j] < 16 ? '0' : '') + bytes[j].toString(16);
    return 'realm-' + hex;
  }

  var state = {
    realmID: randomRealmID(),
    token: null,
    slug: null,
    ready: false,
    nextWrite: 1,
    nextService: 1,
    writes: {},
    services: {},
    lastEventSequence: 0,
    recovery: null
  };

  function handler(name) {
    var webkit = root.webkit;
    return webkit && webkit.messageHandlers && webkit.messageHandlers[name];
  }

  function dispatch(name, detail) {
    if (typeof root.CustomEvent !== 'function' || !root.dispatchEvent) return;
    root.dispatchEvent(new root.CustomEvent(name, { detail: detail }));
  }

  var native = Dudodozo.native = {
    realmID: function () { return state.realmID; },
    isReady: function () { return state.ready; },
    // Announces this document's realm; the application answers through __deckNativeRealmReady.
    announce: function (nativeToken, slug) {
      var channel = handler('deckWrite');
      if (!channel || typeof nativeToken !== 'string' || typeof slug !== 'string') return false;
      state.token = nativeToken;
      state.slug = slug;
      state.ready = false;
      channel.postMessage({ kind: 'realm-ready', realmID: state.realmID, nativeToken: nativeToken });
      return true;
    },
    // One page write; resolves with the application's result object.
    write: function (op, slug, body, client) {
      var channel = handler('deckWrite');
      if (!channel || !state.token) return Promise.reject(new Error('native-channel-unavailable'));
      var opId = state.nextWrite++;
      return new Promise(function (resolve) {
        state.writes[opId] = { resolve: resolve, phase: null };
        channel.postMessage({
          kind: 'write', realmID: state.realmID, nativeToken: state.token, op: String(op),
          slug: String(slug), opId: opId, bodyJSON: JSON.stringify(body === undefined ? {} : body),
          client: client || 'deck-page'
        });
      });
    },
    // One deck service request ("/sections", "/receipts", ...); resolves with the result object.
    service: function (op, body, client) {
      var channel = handler('deckService');
      if (!channel || !state.token || !state.ready) {
        return Promise.reject(new Error('native-channel-unavailable'));
      }
      var opId = state.nextService++;
      return new Promise(function (resolve) {
        state.services[opId] = resolve;
        channel.postMessage({
          kind: 'request', realmID: state.realmID, nativeToken: state.token, op: String(op),
          slug: state.slug, opId: opId, bodyJSON: JSON.stringify(body === undefined ? null : body),
          client: client || 'deck-page'
        });
      });
    },
    phaseOf: function (opId) {
      var pending = state.writes[opId];
      return pending ? pending.phase : null;
    }
  };

  root.__deckNativeRealmReady = function (pageRealmID, nativeRealmToken) {
    if (pageRealmID !== state.realmID || nativeRealmToken !== state.token) return false;
    state.ready = true;
    dispatch('dudodozo-native-ready', { realmID: state.realmID });
    return true;
  };

  // The acknowledgement must echo exactly the realm and the operation number.
  root.__deckNativeResult = function (nativeRealmID, nativeOpID, nativeResult) {
    if (nativeRealmID !== state.realmID || typeof nativeOpID !== 'number') {
      return { accepted: false };
    }
    var pending = state.writes[nativeOpID];
    if (pending) {
      delete state.writes[nativeOpID];
      pending.resolve(nativeResult);
    }
    return { accepted: true, realmID: nativeRealmID, opID: nativeOpID };
  };

  root.__deckNativeProjectionProgress = function (nativeRealmID, nativeOpID, phase) {
    if (nativeRealmID !== state.realmID || !phases[phase]) return false;
    var pending = state.writes[nativeOpID];
    if (pending) pending.phase = phase;
    dispatch('dudodozo-native-progress', { opID: nativeOpID, phase: phase });
    return true;
  };

  root.__deckNativeServiceResult = function (nativeRealmID, nativeToken, opId, result) {
    if (nativeRealmID !== state.realmID || nativeToken !== state.token) return false;
    var resolve = state.services[opId];
    if (!resolve) return false;
    delete state.services[opId];
    resolve(result);
    return true;
  };

  // Events arrive in the watcher's order; an older or repeated one is ignored.
  root.__deckNativeServiceEvent = function (payload) {
    if (!payload || payload.type !== 'receipts-changed' || typeof payload.sequence !== 'number' ||
        payload.sequence <= state.lastEventSequence) {
      return false;
    }
    state.lastEventSequence = payload.sequence;
    dispatch('dudodozo-native-service-event', payload);
    return true;
  };

  function recoveryAck(realm, recovery) {
    return {
      accepted: true, correlation: recovery.correlation, realmID: realm,
      requestID: recovery.requestID, receiptID: recovery.receiptID
    };
  }

  root.__deckBeginFeedbackRecovery = function (realm, slug, correlation, requestID, receiptID) {
    if (realm !== state.realmID || slug !== state.slug || state.recovery) return { accepted: false };
    state.recovery = { correlation: correlation, requestID: requestID, receiptID: receiptID };
    dispatch('dudodozo-feedback-recovery', { stage: 'begin', requestID: requestID });
    return recoveryAck(realm, state.recovery);
  };

  root.__deckFinishFeedbackRecovery = function (realm, correlation, receipt, revision, generation) {
    var recovery = state.recovery;
    if (realm !== state.realmID || !recovery || recovery.correlation !== correlation) {
      return { accepted: false };
    }
    state.recovery = null;
    dispatch('dudodozo-feedback-recovery', {
      stage: 'finish', requestID: recovery.requestID, receipt: receipt, revision: revision,
      generation: generation
    });
    return recoveryAck(realm, recovery);
  };

  root.__deckCancelFeedbackRecovery = function (realm, correlation) {
    var recovery = state.recovery;
    if (realm !== state.realmID || !recovery || recovery.correlation !== correlation) return false;
    state.recovery = null;
    dispatch('dudodozo-feedback-recovery', { stage: 'cancel', requestID: recovery.requestID });
    return true;
  };

  var boot = root.__deckNativeBootstrap;
  if (boot && typeof boot === 'object') native.announce(boot.nativeToken, boot.slug);
})(typeof window !== 'undefined' ? window : globalThis);
