// What a person would find wrong with a drawn page: text cut, spilling out
// or broken inside a word, controls outside their card or over one another,
// colours the browser throws away, and text, fields and switches too faint
// to read against what is behind them. `pageFaults` runs inside the page.

/** Everything wrong with the drawn page, one line per fault. Runs in the page. */
export function pageFaults() {
  const faults = [];
  const width = document.documentElement.clientWidth;
  const name = (el) => `${el.tagName.toLowerCase()}.${String(el.className).trim().replace(/\s+/g, '.')} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== 'hidden' && style.display !== 'none';
  };

  // Text cut off in its own box, or reaching past the page's right edge.
  for (const el of document.querySelectorAll('button, .badge, .tag, .field-label, .card-title, .page-title, label, .segmented, .history-day-label')) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'auto') faults.push(`cut: ${name(el)}`);
    if (r.right > width + 1) faults.push(`past the edge: ${name(el)} (${Math.round(r.right)} > ${width})`);
  }
  if (document.documentElement.scrollWidth > width + 1) faults.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);

  // Words broken inside themselves: a word, or a number and the unit after
  // it, whose letters land on two lines ("5 chars/mi|n", "6 分钟 0|秒"),
  // and text that runs out of the card or tile that holds it. Chinese
  // wraps between any two characters, so only its units are held whole;
  // long tokens (addresses, paths) may give way.
  const units = '(?:字/分钟|小时|分钟|秒|分|字|次|条|天|(?:chars/min|chars|takes|min|ms|s|h|KB|MB|GB)(?![A-Za-z])|%)';
  // A break after a hyphen is the language's own; one inside a word is not.
  const token = new RegExp(`\\d[\\d.,:]*[ \\u00a0]?${units}|[A-Za-z0-9][A-Za-z0-9'’.,:%/+]*`, 'g');
  const lines = (rects) => {
    const tops = [];
    for (const r of rects) if (r.width > 0 && !tops.some((t) => Math.abs(t - r.top) < r.height / 2)) tops.push(r.top);
    return tops.length;
  };
  const textWalker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = textWalker.nextNode(); node; node = textWalker.nextNode()) {
    const el = node.parentElement;
    if (!el || !shown(el) || el.closest('pre, textarea, code, script, style, option, .modal-closing')) continue;
    // A figure's tile holds its text inside its padding; elsewhere inside the border.
    const box = el.closest('.usage-figure, .stat-card, .card, .modal-panel, .onboarding-card');
    let edge = box?.getBoundingClientRect();
    if (box?.matches('.usage-figure, .stat-card')) {
      const b = getComputedStyle(box);
      const inset = (side) => parseFloat(b[`padding${side}`]) + parseFloat(b[`border${side}Width`]);
      edge = { left: edge.left + inset('Left'), right: edge.right - inset('Right') };
    }
    // Text a box inside it clips or scrolls (a path cut with an ellipsis) does not run out.
    for (let a = el; edge && a && a !== box; a = a.parentElement) if (getComputedStyle(a).overflowX !== 'visible') edge = undefined;
    for (const m of node.data.matchAll(token)) {
      if (m[0].length > 24) continue;
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rects = [...range.getClientRects()];
      if (lines(rects) > 1) faults.push(`word broken: "${m[0]}" in ${name(el)}`);
      else if (edge && rects.some((r) => r.width > 0 && (r.right > edge.right + 1 || r.left < edge.left - 1))) faults.push(`runs out of its box: "${m[0]}" in ${name(el)}`);
    }
  }

  // Full-width punctuation carries its own spacing: a space after it ("千问（百炼） 的密钥") is a fault of the text.
  const spacedPunctuation = /[\u3001-\u3011\u3014-\u301f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65][ \u00a0]+\S/;
  const punctuationWalker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = punctuationWalker.nextNode(); node; node = punctuationWalker.nextNode()) {
    const el = node.parentElement;
    if (el && shown(el) && !el.closest('pre, textarea, script, style') && spacedPunctuation.test(node.data)) faults.push(`space after full-width punctuation: "${node.data.trim().slice(0, 40)}" in ${name(el)}`);
  }

  // A placeholder wider than its field's content box is cut ("0 = no mir").
  const ruler = document.createElement('canvas').getContext('2d');
  for (const el of document.querySelectorAll('input')) {
    if (!shown(el) || !el.placeholder || el.value !== '' || el.matches('[type=checkbox], [type=radio], [type=range], [type=color], [type=file], [type=hidden]')) continue;
    const style = getComputedStyle(el, '::placeholder');
    ruler.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const own = getComputedStyle(el);
    const room = el.clientWidth - parseFloat(own.paddingLeft) - parseFloat(own.paddingRight);
    const needed = ruler.measureText(el.placeholder).width;
    if (needed > room + 1) faults.push(`placeholder cut: ${name(el)} "${el.placeholder}" (${Math.round(needed)} px in ${Math.round(room)})`);
  }

  // A dialog's form is one column: every label, field and note starts at
  // its left edge, and a field on its own is as wide as the form.
  for (const form of document.querySelectorAll('.form-stack')) {
    if (!shown(form)) continue;
    const f = form.getBoundingClientRect();
    for (const el of form.children) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (Math.abs(r.left - f.left) > 1) faults.push(`beside another field: ${name(el)} (at ${Math.round(r.left)}, the form at ${Math.round(f.left)})`);
      else if (el.matches('input, select, textarea') && r.width < f.width - 1) faults.push(`narrower than its form: ${name(el)} (${Math.round(r.width)} of ${Math.round(f.width)})`);
    }
  }

  // Controls outside their card, dialog or the window, squashed, or clipped
  // by a box that hides what overflows it.
  for (const el of document.querySelectorAll('button, input, select, textarea, .segmented')) {
    if (!shown(el) || getComputedStyle(el).opacity === '0') continue;
    const r = el.getBoundingClientRect();
    if (r.left < -1 || r.right > width + 1) faults.push(`outside the window: ${name(el)}`);
    const box = el.closest('.modal-panel, .card, .onboarding-card');
    if (box) {
      const b = box.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1)
        faults.push(`outside its ${box.classList.contains('card') ? 'card' : 'dialog'}: ${name(el)} (${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(b.left)}..${Math.round(b.right)})`);
    }
    if ((el.matches('button, select, .segmented') && r.height < 12) || r.width < 8) faults.push(`squashed: ${name(el)} (${Math.round(r.width)}×${Math.round(r.height)})`);
    // A box that scrolls on an axis lets the user reach what it holds, so
    // boxes further out cannot clip it away on that axis.
    let reachX = false;
    let reachY = false;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      const b = a.getBoundingClientRect();
      const hides = (v) => v === 'hidden' || v === 'clip';
      if ((!reachX && hides(s.overflowX) && (r.left < b.left - 1 || r.right > b.right + 1)) || (!reachY && hides(s.overflowY) && (r.top < b.top - 1 || r.bottom > b.bottom + 1))) {
        faults.push(`clipped: ${name(el)} by ${name(a)}`);
        break;
      }
      const scrolls = (v) => v === 'auto' || v === 'scroll';
      reachX ||= scrolls(s.overflowX);
      reachY ||= scrolls(s.overflowY);
    }
  }

  // Declarations that the browser throws away once their var()s are put in:
  // a custom property holding bare HSL numbers is no colour, so a border or
  // background written as var(--x) computes to nothing.
  const substitute = (value, style) => {
    let out = value;
    for (let guard = 0; guard < 50; guard++) {
      const i = out.indexOf('var(');
      if (i < 0) return out;
      let depth = 0;
      let comma = -1;
      let j = i + 3;
      for (; j < out.length; j++) {
        if (out[j] === '(') depth++;
        else if (out[j] === ')' && --depth === 0) break;
        else if (out[j] === ',' && depth === 1 && comma < 0) comma = j;
      }
      const prop = out.slice(i + 4, comma < 0 ? j : comma).trim();
      let v = style.getPropertyValue(prop).trim();
      if (v === '') {
        if (comma < 0) return null;
        v = out.slice(comma + 1, j).trim();
      }
      out = out.slice(0, i) + v + out.slice(j + 1);
    }
    return out;
  };
  const declarations = (cssText) => {
    const out = [];
    let depth = 0;
    let from = 0;
    for (let i = 0; i <= cssText.length; i++) {
      const c = cssText[i];
      if (c === '(') depth++;
      else if (c === ')') depth--;
      else if ((c === ';' || i === cssText.length) && depth === 0) {
        const text = cssText.slice(from, i).trim();
        from = i + 1;
        const colon = text.indexOf(':');
        if (colon > 0) out.push([text.slice(0, colon).trim(), text.slice(colon + 1).replace(/!important\s*$/, '').trim()]);
      }
    }
    return out;
  };
  const rules = [];
  const walk = (list) => {
    for (const rule of list) {
      if (rule instanceof CSSStyleRule) rules.push(rule);
      else if (rule.cssRules) walk(rule.cssRules);
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  const seen = new Set();
  const checkDeclarations = (where, cssText, el) => {
    const style = getComputedStyle(el);
    for (const [prop, value] of declarations(cssText)) {
      if (prop.startsWith('--') || !value.includes('var(')) continue;
      const put = substitute(value, style);
      if (put === null || CSS.supports(prop, put)) continue;
      const line = `thrown away: ${where} { ${prop}: ${value} } is "${put}"`;
      if (!seen.has(line)) faults.push(line);
      seen.add(line);
    }
  };
  for (const rule of rules) {
    let el = null;
    try {
      el = document.querySelector(rule.selectorText.replace(/::?(before|after|placeholder|selection|-webkit-[\w-]+)/g, ''));
    } catch {
      // A selector this browser cannot query: its rule is checked at the root.
    }
    checkDeclarations(rule.selectorText, rule.style.cssText, el ?? document.documentElement);
  }
  for (const el of document.querySelectorAll('[style*="var("]')) checkDeclarations(name(el), el.getAttribute('style'), el);

  // Contrast of every visible text against what is drawn behind it.
  const rgba = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const luminance = ([r, g, b]) => {
    const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const rgb = (c) => `rgb(${c.slice(0, 3).map(Math.round).join(', ')})`;
  // What stands out of the surface around a control: its border where it
  // has one, else its fill.
  const outline = (style, back) => {
    const fill = over(rgba(style.backgroundColor) ?? [0, 0, 0, 0], back);
    const width = parseFloat(style.borderTopWidth);
    const border = width >= 1 && style.borderTopStyle !== 'none' ? over(rgba(style.borderTopColor) ?? [0, 0, 0, 0], back) : fill;
    return Math.max(contrast(border, back), contrast(fill, back));
  };
  const behind = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.backgroundImage !== 'none') return null;
      const c = rgba(s.backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] >= 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1]);
  };
  // The colour a point of `el` ends up as on the screen: from the root down
  // each box paints its background over what is under it, a box's opacity
  // blends all it and its descendants painted with what lay under it, and
  // `top` (the text's colour) is painted last. Null under a box that paints
  // an image (a gradient), whose colour at that point is not known.
  const painted = (el, top) => {
    const chain = [];
    for (let a = el; a; a = a.parentElement) chain.unshift(getComputedStyle(a));
    const paint = (i, under) => {
      if (i === chain.length) return top ? over(top, under) : under;
      const s = chain[i];
      if (s.backgroundImage !== 'none') return null;
      const inside = paint(i + 1, over(rgba(s.backgroundColor) ?? [0, 0, 0, 0], under));
      const o = Number(s.opacity);
      return inside && [0, 1, 2].map((k) => inside[k] * o + under[k] * (1 - o)).concat(1);
    };
    return paint(0, [255, 255, 255, 1]);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const checked = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || checked.has(el) || node.textContent.trim() === '') continue;
    checked.add(el);
    // Disabled controls are not held to it; cards not in use and categories
    // switched off are: their text is still read.
    if (!shown(el) || el.closest('option, script, style, svg, [disabled], [aria-disabled=true], .modal-closing')) continue;
    const style = getComputedStyle(el);
    let alpha = 1;
    for (let a = el; a; a = a.parentElement) alpha *= Number(getComputedStyle(a).opacity);
    if (alpha < 0.05) continue;
    const fore = rgba(style.color);
    const back = painted(el, null);
    const text = fore && painted(el, fore);
    if (!back || !text) continue;
    const ratio = contrast(text, back);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5)) faults.push(`contrast ${ratio.toFixed(2)}:1: ${name(el)} (${rgb(text)} on ${rgb(back)})`);
  }

  // A switch tells on from off by its track's colour, not by where its thumb
  // sits: the on and off tracks, each over what is behind the switch, stand
  // 3:1 apart, as a control's state must against what is next to it. The
  // switch's own colours are compared; a card drawn faded fades both alike.
  for (const el of document.querySelectorAll('.switch')) {
    if (!shown(el) || el.disabled) continue;
    const back = behind(el.parentElement);
    if (!back) continue;
    const was = el.classList.contains('on');
    const transition = el.style.transition;
    el.style.transition = 'none';
    const track = (on) => {
      el.classList.toggle('on', on);
      const c = rgba(getComputedStyle(el).backgroundColor) ?? [0, 0, 0, 0];
      return over(c, back);
    };
    const [off, on] = [track(false), track(true)];
    // Its outline, on and off, against what is around it.
    const edges = [false, true].map((state) => {
      el.classList.toggle('on', state);
      return outline(getComputedStyle(el), back);
    });
    // Put back with transitions still off, so it does not animate back.
    el.classList.toggle('on', was);
    void getComputedStyle(el).backgroundColor;
    el.style.transition = transition;
    const ratio = contrast(on, off);
    const where = name(el.closest('label, .card-head, .list-row, .titlebar-switch') ?? el);
    if (ratio < 3) faults.push(`switch on looks like off, ${ratio.toFixed(2)}:1: ${where} (on ${rgb(on)}, off ${rgb(off)})`);
    const edge = Math.min(...edges);
    if (edge < 3) faults.push(`switch lost in its surface, ${edge.toFixed(2)}:1: ${where} (around it ${rgb(back)})`);
  }

  // Fields in the theme's field style: its fill, rounded and padded, an
  // outline 3:1 against what is around it, a placeholder 4.5:1 on its fill.
  const probe = document.createElement('div');
  probe.style.background = 'hsl(var(--input-bg))';
  document.body.append(probe);
  const fieldFill = rgba(getComputedStyle(probe).backgroundColor);
  probe.remove();
  for (const el of document.querySelectorAll('input, select, textarea')) {
    if (!shown(el) || el.disabled || el.matches('[type=checkbox], [type=radio], [type=range], [type=color], [type=file], [type=hidden]') || el.closest('.modal-closing')) continue;
    const style = getComputedStyle(el);
    const back = behind(el.parentElement);
    if (!back) continue;
    const fill = over(rgba(style.backgroundColor) ?? [0, 0, 0, 0], back);
    if (fieldFill && fill.slice(0, 3).some((c, i) => Math.abs(c - fieldFill[i]) > 2)) faults.push(`field not filled as the theme's fields: ${name(el)} (${rgb(fill)}, the theme's ${rgb(fieldFill)})`);
    if (parseFloat(style.borderTopLeftRadius) < 2 || parseFloat(style.paddingLeft) < 4) faults.push(`field square or unpadded: ${name(el)} (radius ${style.borderTopLeftRadius}, padding ${style.paddingLeft})`);
    const edge = outline(style, back);
    if (edge < 3) faults.push(`field lost in its surface, ${edge.toFixed(2)}:1: ${name(el)} (around it ${rgb(back)})`);
    if (el.placeholder) {
      const ph = rgba(getComputedStyle(el, '::placeholder').color);
      const ratio = ph ? contrast(over(ph, fill), fill) : 0;
      if (ratio < 4.5) faults.push(`placeholder ${ratio.toFixed(2)}:1: ${name(el)} "${el.placeholder.slice(0, 30)}"`);
    }
  }

  // Controls and marks drawn over one another (a card's actions over its
  // "In use" mark): two that are not nested share more than a hairline, and
  // the browser draws one of them on top where they meet.
  const marks = [...document.querySelectorAll('button, a[href], .tag, .badge, .pill, .switch, .status-icon')].filter(
    // Not what a closed <details> holds: laid out, but never drawn.
    (el) => shown(el) && el.checkVisibility({ visibilityProperty: true }) && getComputedStyle(el).opacity !== '0' && !el.closest('.modal-closing'),
  );
  // What is left of each once the boxes around it that clip it have cut it.
  const boxes = marks.map((el) => {
    const r = el.getBoundingClientRect();
    const box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      box.left = Math.max(box.left, c.left);
      box.right = Math.min(box.right, c.right);
      box.top = Math.max(box.top, c.top);
      box.bottom = Math.min(box.bottom, c.bottom);
    }
    return box;
  });
  // A dialog and the page under it are drawn on layers of their own.
  const layers = marks.map((el) => el.closest('.modal-backdrop, .settings-backdrop, [data-testid=onboarding]'));
  for (let i = 0; i < marks.length; i++) {
    for (let j = i + 1; j < marks.length; j++) {
      const [a, b] = [marks[i], marks[j]];
      if (layers[i] !== layers[j] || a.contains(b) || b.contains(a)) continue;
      const [p, q] = [boxes[i], boxes[j]];
      const left = Math.max(p.left, q.left);
      const right = Math.min(p.right, q.right);
      const top = Math.max(p.top, q.top);
      const bottom = Math.min(p.bottom, q.bottom);
      if (right - left <= 2 || bottom - top <= 2) continue;
      // Only where one of them is what the user sees: not both scrolled
      // away or under a dialog.
      const seen = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
      if (seen && (a.contains(seen) || b.contains(seen))) faults.push(`drawn over each other: ${name(a)} and ${name(b)}`);
    }
  }
  return faults;
}

/**
 * Waits until the page's transitions (the theme, a dialog's entry) have
 * finished, and holds what pulses for ever at its first frame, so that
 * colours are read as they settle and alike on every run.
 */
export const settled = (page) =>
  page.evaluate(() => {
    const animations = document.getAnimations();
    for (const a of animations.filter((a) => a.effect?.getComputedTiming().iterations === Infinity)) {
      a.pause();
      a.currentTime = 0;
    }
    return Promise.all(animations.filter((a) => a.playState !== 'paused').map((a) => a.finished.catch(() => undefined)));
  });
