// Runs the table of DeckRuntimeEditCases.json against a loaded deck runtime (the Dudodozo global
// of JavaScriptCore in the application, or of a Node.js context) and answers one line per case
// that failed. Arguments {"$token": text} and {"$sectionToken": [deck, id]} stand for the token
// the runtime itself computes.
function runDeckRuntimeEditCases(D, cases) {
  function resolve(v) {
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      if (Object.prototype.hasOwnProperty.call(v, '$token')) return D.tokenOf(v.$token);
      if (Object.prototype.hasOwnProperty.call(v, '$sectionToken')) {
        return D.tokensOf(v.$sectionToken[0])[v.$sectionToken[1]];
      }
      var out = {};
      Object.keys(v).forEach(function (k) { out[k] = resolve(v[k]); });
      return out;
    }
    if (Array.isArray(v)) return v.map(resolve);
    return v;
  }
  function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }
  var failures = [];
  cases.forEach(function (c) {
    var result;
    try {
      result = D[c.fn].apply(null, resolve(c.args));
    } catch (e) {
      failures.push(c.name + ': threw ' + e);
      return;
    }
    if (Object.prototype.hasOwnProperty.call(c, 'equals')) {
      if (!same(result, c.equals)) failures.push(c.name + ': got ' + JSON.stringify(result));
      return;
    }
    var expect = resolve(c.expect);
    Object.keys(expect).forEach(function (k) {
      if (!result || !same(result[k], expect[k])) {
        failures.push(c.name + ': ' + k + ' is ' + JSON.stringify(result && result[k]) +
                      ', expected ' + JSON.stringify(expect[k]));
      }
    });
    if (expect.err === undefined && result && result.err !== undefined) {
      failures.push(c.name + ': refused ' + result.err);
    }
  });
  return failures;
}
if (typeof module !== 'undefined') module.exports = runDeckRuntimeEditCases;
