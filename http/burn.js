// The upload-and-burn page: login, the chosen tree checked against the
// server's limits, the upload through the JSON API, the job's live state.
// Plain script of the server's own, no framework.
"use strict";
(function () {
  var $ = function (id) { return document.getElementById(id); };
  var T = $("texts").dataset;
  var API = "/api/v1";
  var auth = null;         // the Authorization header's value, or null
  var limits = null;       // GET /api/v1/limits
  var files = [];          // {path, file, size, bar, done}
  var tracks = [];         // the audio CD's track list in order: {name, file, type, size, seconds, bar, done}
  var upload = null;       // the upload in progress: {session, index, xhr, cancelled}
  var follow = null;       // the events stream being read: {job, reader}

  $("plain").hidden = true;
  $("burn").hidden = false;

  function say(text) { $("live").textContent = text; }
  function showError(text) {
    $("error").textContent = text || "";
    if (text) $("error").scrollIntoView({ block: "nearest" });
  }

  function size(n) {
    var units = ["B", "KB", "MB", "GB", "TB"], i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : String(n)) + " " + units[i];
  }

  function stateText(s) {
    var key = "st" + s.replace(/(^| )([a-z])/g, function (_, sp, c) { return c.toUpperCase(); });
    return T[key] || s;
  }

  // --------------------------------------------------------------- requests
  function headers(extra) {
    var h = extra || {};
    if (auth) h.Authorization = auth;
    return h;
  }

  // A JSON request; resolves to {status, body}; a lost connection rejects.
  function call(method, path, body) {
    var init = { method: method, headers: headers(), cache: "no-store", credentials: "omit" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(API + path, init).then(function (r) {
      return r.text().then(function (t) {
        var j = null;
        try { j = t ? JSON.parse(t) : null; } catch (e) { j = null; }
        return { status: r.status, body: j };
      });
    });
  }

  function refusal(answer) {
    var e = answer.body && answer.body.error ? answer.body.error : "HTTP " + answer.status;
    if (answer.body && answer.body.code === "insecure_credentials") return T.insecure;
    // Credentials refused; without any, the server says what it wants.
    if (answer.status === 401 && auth) return T.wrongLogin;
    if (answer.status === 507) return T.spoolFull + " (" + e + ")";
    return T.serverSays + " " + e;
  }

  // A path of the session, percent-encoded part by part.
  function encodePath(p) { return p.split("/").map(encodeURIComponent).join("/"); }

  // ------------------------------------------------------------------ login
  function showCaller(who) {
    if (who && !who.anonymous) {
      $("who").textContent = T.loggedIn + " " + who.user + ".";
      $("b-logout").hidden = false;
      $("b-login").hidden = true;
    } else {
      $("who").textContent = limits && limits.anonymousUse ? T.anonymousOk : T.anonymousNo;
      $("b-logout").hidden = true;
      $("b-login").hidden = false;
    }
  }

  $("login").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var user = $("b-user").value, password = $("b-password").value;
    var bytes = new TextEncoder().encode(user + ":" + password);
    var bin = "";
    bytes.forEach(function (b) { bin += String.fromCharCode(b); });
    var candidate = "Basic " + btoa(bin);
    var before = auth;
    auth = candidate;
    call("GET", "/whoami").then(function (a) {
      if (a.status === 200 && !a.body.anonymous) {
        $("b-password").value = "";
        showError("");
        showCaller(a.body);
        $("h-files").focus();
      } else {
        showError(refusal(a));
        auth = before;
      }
    }, function () { auth = before; showError(T.lost); });
  });

  $("b-logout").addEventListener("click", function () {
    auth = null;
    showCaller(null);
    $("b-user").focus();
  });

  // ------------------------------------------------------------ the choice
  function addFile(path, file) {
    path = path.replace(/^\/+/, "");
    for (var i = 0; i < files.length; i++)
      if (files[i].path === path) { files[i].file = file; files[i].size = file.size; render(); return; }
    files.push({ path: path, file: file, size: file.size, done: false });
  }

  function pickerChanged(input) {
    Array.prototype.forEach.call(input.files, function (f) {
      addFile(f.webkitRelativePath || f.name, f);
    });
    input.value = "";
    render();
  }
  $("b-files").addEventListener("change", function () { pickerChanged(this); });
  $("b-folder").addEventListener("change", function () { pickerChanged(this); });
  $("b-clear").addEventListener("click", function () { files = []; render(); });

  // Folders dropped onto the page are walked through their entries.
  function walk(entry, prefix, pending) {
    if (entry.isFile) {
      pending.push(new Promise(function (ok) {
        entry.file(function (f) { addFile(prefix + f.name, f); ok(); }, function () { ok(); });
      }));
    } else if (entry.isDirectory) {
      var reader = entry.createReader();
      pending.push(new Promise(function (ok) {
        var more = function () {
          reader.readEntries(function (list) {
            if (!list.length) { ok(); return; }
            var inner = [];
            list.forEach(function (e) { walk(e, prefix + entry.name + "/", inner); });
            Promise.all(inner).then(more);
          }, function () { ok(); });
        };
        more();
      }));
    }
  }
  var drop = $("drop");
  ["dragenter", "dragover"].forEach(function (n) {
    drop.addEventListener(n, function (ev) { ev.preventDefault(); drop.classList.add("over"); });
  });
  drop.addEventListener("dragleave", function () { drop.classList.remove("over"); });
  drop.addEventListener("drop", function (ev) {
    ev.preventDefault();
    drop.classList.remove("over");
    var pending = [];
    var items = ev.dataTransfer.items;
    if (items && items.length && items[0].webkitGetAsEntry) {
      Array.prototype.forEach.call(items, function (it) {
        var e = it.webkitGetAsEntry();
        if (e) walk(e, "", pending);
      });
    } else {
      Array.prototype.forEach.call(ev.dataTransfer.files, function (f) { addFile(f.name, f); });
    }
    Promise.all(pending).then(render);
  });

  // The tree: folders in the order of their first file, each with its size.
  function render() {
    var root = { dirs: {}, order: [], files: [], bytes: 0 };
    files.forEach(function (f) {
      var parts = f.path.split("/"), node = root;
      node.bytes += f.size;
      for (var i = 0; i < parts.length - 1; i++) {
        if (!node.dirs[parts[i]]) {
          node.dirs[parts[i]] = { dirs: {}, order: [], files: [], bytes: 0 };
          node.order.push(parts[i]);
        }
        node = node.dirs[parts[i]];
        node.bytes += f.size;
      }
      node.files.push(f);
    });
    var tree = $("tree");
    tree.textContent = "";
    (function fill(ul, node) {
      node.order.forEach(function (name) {
        var li = document.createElement("li");
        li.className = "dir";
        li.appendChild(document.createTextNode(name + "/ "));
        var s = document.createElement("span");
        s.className = "size";
        s.textContent = size(node.dirs[name].bytes);
        li.appendChild(s);
        var inner = document.createElement("ul");
        li.appendChild(inner);
        ul.appendChild(li);
        fill(inner, node.dirs[name]);
      });
      node.files.forEach(function (f) {
        var li = document.createElement("li");
        li.className = "file";
        var name = f.path.split("/").pop();
        li.appendChild(document.createTextNode(name + " "));
        var s = document.createElement("span");
        s.className = "size";
        s.textContent = size(f.size);
        li.appendChild(s);
        f.bar = document.createElement("progress");
        f.bar.max = 100;
        f.bar.value = f.done ? 100 : 0;
        f.bar.setAttribute("aria-label", f.path);
        li.appendChild(document.createTextNode(" "));
        li.appendChild(f.bar);
        ul.appendChild(li);
      });
    })(tree, root);
    checkFit();
  }

  $("b-medium").addEventListener("change", checkFit);

  // Bytes the data takes on the disc: each file in whole blocks of 2048.
  function discBytes() {
    var n = 0;
    files.forEach(function (f) { n += Math.ceil(f.size / 2048) * 2048; });
    return n;
  }

  // The refusal of the current choice, or "" when it fits.
  function checkFit() {
    var fit = $("fit");
    var total = 0;
    files.forEach(function (f) { total += f.size; });
    if (!limits) { fit.textContent = ""; return ""; }
    var medium = $("b-medium").value, cap = limits.media[medium];
    var text = T.total + ": " + size(total) + " (" + files.length + ")";
    var problem = "";
    if (cap !== undefined) {
      if (discBytes() > cap) problem = size(total) + " " + T.tooLarge + " " + medium + " (" + size(cap) + ")";
      else text += ", " + T.fits + " " + medium + " (" + size(cap) + ")";
    }
    if (!problem && total > limits.maxSessionBytes)
      problem = size(total) + ": " + T.sessionLimit + " (" + size(limits.maxSessionBytes) + ")";
    fit.textContent = problem ? text + ". " + problem + "." : text + ".";
    fit.className = problem ? "error" : "";
    return problem;
  }

  // ----------------------------------------------------------------- upload
  function setTotal(sent, all) {
    var pct = all ? Math.floor(sent * 100 / all) : 0;
    $("b-total").value = pct;
    $("b-total-text").textContent = pct + " % (" + size(sent) + " " + T.of + " " + size(all) + ")";
    if (upload && pct >= (upload.said || 0) + 10) { upload.said = pct - pct % 10; say(T.uploading + " " + pct + " %"); }
  }

  function putOne(u, f, done, failed) {
    var sentBefore = 0;
    for (var i = 0; i < u.index; i++) sentBefore += files[i].size;
    var all = 0;
    files.forEach(function (x) { all += x.size; });
    var xhr = new XMLHttpRequest();
    u.xhr = xhr;
    xhr.open("PUT", API + "/sessions/" + encodeURIComponent(u.session) + "/files/" + encodePath(f.path));
    if (auth) xhr.setRequestHeader("Authorization", auth);
    xhr.upload.onprogress = function (e) {
      f.bar.value = f.size ? Math.floor(e.loaded * 100 / f.size) : 100;
      setTotal(sentBefore + e.loaded, all);
    };
    xhr.onload = function () {
      var body = null;
      try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
      if (xhr.status === 201) { f.done = true; f.bar.value = 100; setTotal(sentBefore + f.size, all); done(); }
      else { f.bar.value = 0; failed({ status: xhr.status, body: body }, false); }
    };
    // A file not stored whole is not stored at all.
    xhr.onerror = function () { f.bar.value = 0; failed(null, true); };
    xhr.onabort = function () { f.bar.value = 0; failed(null, false); };
    xhr.send(f.file);
  }

  function next(u) {
    if (u.audio) { nextTrack(u); return; }
    if (u.cancelled) return;
    while (u.index < files.length && files[u.index].done) u.index++;
    if (u.index >= files.length) { submit(u); return; }
    putOne(u, files[u.index], function () { u.index++; next(u); }, function (answer, lost) {
      if (u.cancelled) return;
      if (lost) {
        showError(T.lost);
        $("b-resume").hidden = false;
        $("b-resume").focus();
      } else {
        showError(answer ? refusal(answer) : T.cancelled);
        endUpload();
      }
    });
  }

  function endUpload() {
    $("b-kind-data").disabled = $("b-kind-audio").disabled = false;
    $("b-burn").disabled = false;
    $("b-cancel").hidden = true;
    $("b-resume").hidden = true;
  }

  function options() {
    var o = { medium: $("b-medium").value, copies: parseInt($("b-copies").value, 10) || 1 };
    var w = $("b-writer").value;
    o.writer = w ? parseInt(w, 10) : null;
    // An audio CD has no file system to label, nor an image to compare with.
    if (audioMode()) { o.audio = true; return o; }
    o.verify = $("b-verify").checked;
    if ($("b-volume").value) o.volume = $("b-volume").value;
    return o;
  }

  $("b-burn").addEventListener("click", function () {
    showError("");
    var audio = audioMode();
    if (audio ? !tracks.length : !files.length) { showError(audio ? T.noTracks : T.noFiles); return; }
    var problem = audio ? checkTracks() : checkFit();
    if (problem) { showError(problem); $(audio ? "tfit" : "fit").focus(); return; }
    $("b-burn").disabled = true;
    $("b-kind-data").disabled = $("b-kind-audio").disabled = true;
    $("b-cancel").hidden = false;
    (audio ? tracks : files).forEach(function (f) { f.done = false; if (f.bar) f.bar.value = 0; });
    call("POST", "/sessions", {}).then(function (a) {
      if (a.status !== 201) { showError(refusal(a)); endUpload(); return; }
      upload = { session: a.body.id, index: 0, cancelled: false, said: 0, audio: audio };
      say(T.uploading);
      next(upload);
    }, function () { showError(T.lost); endUpload(); });
  });

  // After a dropped connection: what the session holds whole is not sent again.
  $("b-resume").addEventListener("click", function () {
    var u = upload;
    if (!u) return;
    showError("");
    $("b-resume").hidden = true;
    if (u.submitted) {
      call("GET", "/jobs?session=" + encodeURIComponent(u.session)).then(function (a) {
        if (a.status !== 200) { showError(refusal(a)); $("b-resume").hidden = false; return; }
        var made = a.body.jobs.filter(function (j) { return j.session === u.session; });
        if (!made.length) { submit(u); return; }
        upload = null;
        say(T.uploaded);
        watch(made[0]);
      }, function () { showError(T.lost); $("b-resume").hidden = false; });
      return;
    }
    call("GET", "/sessions/" + encodeURIComponent(u.session)).then(function (a) {
      if (a.status !== 200) { showError(refusal(a)); endUpload(); return; }
      var stored = {};
      a.body.files.forEach(function (x) { if (x.type !== "dir") stored[x.path] = x.size; });
      files.forEach(function (f) { f.done = stored[f.path] === f.size; if (f.bar) f.bar.value = f.done ? 100 : 0; });
      u.index = 0;
      next(u);
    }, function () { showError(T.lost); $("b-resume").hidden = false; });
  });

  $("b-cancel").addEventListener("click", function () {
    var u = upload;
    if (u) {
      u.cancelled = true;
      if (u.xhr) u.xhr.abort();
      // A job the server made while its answer was lost goes too.
      if (u.submitted)
        call("GET", "/jobs?session=" + encodeURIComponent(u.session)).then(function (a) {
          if (a.status !== 200) return;
          a.body.jobs.forEach(function (j) {
            if (j.session === u.session) call("DELETE", "/jobs/" + encodeURIComponent(j.id)).catch(function () {});
          });
        }).catch(function () {});
      call("DELETE", "/sessions/" + encodeURIComponent(u.session)).catch(function () {});
      upload = null;
    }
    if (follow && follow.job) call("DELETE", "/jobs/" + encodeURIComponent(follow.job)).catch(function () {});
    showError(T.cancelled);
    say(T.cancelled);
    endUpload();
  });

  function submit(u) {
    u.submitted = true;
    call("POST", "/sessions/" + encodeURIComponent(u.session) + "/jobs", options()).then(function (a) {
      upload = null;
      if (a.status !== 202) { showError(refusal(a)); endUpload(); return; }
      say(T.uploaded);
      watch(a.body);
    }, function () {
      // The files are in the session: resuming submits it again, unless the
      // server made the job and only its answer was lost.
      if (u.cancelled) return;
      showError(T.lost);
      $("b-resume").hidden = false;
      $("b-resume").focus();
    });
  }


  // -------------------------------------------------------- the audio CD
  var CD_SECONDS = 80 * 60;
  var CD_AUDIO_BYTES_PER_SECOND = 44100 * 4;

  function audioMode() { return $("b-kind-audio").checked; }

  function clock(seconds) {
    var s = Math.round(seconds);
    return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }

  function trackType(name) {
    var m = /\.([A-Za-z0-9]+)$/.exec(name);
    var ext = m ? m[1].toLowerCase() : "";
    return ext === "wav" || ext === "mp3" || ext === "ogg" ? ext : "";
  }

  // A WAV file's playing time from its header: the data chunk's bytes over
  // the format's bytes a second. MP3 and Ogg need decoding; the server tells
  // their time once a track is stored.
  function readWavSeconds(t) {
    if (t.type !== "wav" || !t.file.slice) return;
    t.file.slice(0, 65536).arrayBuffer().then(function (buf) {
      var v = new DataView(buf);
      var tag = function (at) { return String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3)); };
      if (buf.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return;
      var at = 12, rate = 0;
      while (at + 8 <= buf.byteLength) {
        var id = tag(at), length = v.getUint32(at + 4, true);
        if (id === "fmt " && at + 20 <= buf.byteLength) rate = v.getUint32(at + 16, true);
        if (id === "data") {
          // The list is not drawn again: a keyboard user's focus stays where it is.
          if (rate) {
            t.seconds = Math.min(length, t.size - at - 8) / rate;
            if (t.info) t.info.textContent = trackInfo(t);
            checkTracks();
          }
          return;
        }
        at += 8 + length + (length & 1);
      }
    }).catch(function () {});
  }

  function addTracks(input) {
    var refused = [];
    Array.prototype.forEach.call(input.files, function (f) {
      var type = trackType(f.name);
      if (!type) { refused.push(f.name); return; }
      var t = { name: f.name, file: f, type: type, size: f.size, seconds: null, done: false };
      tracks.push(t);
      readWavSeconds(t);
    });
    input.value = "";
    showError(refused.length ? T.notAudio + " " + refused.join(", ") : "");
    renderTracks();
  }
  $("b-tracks").addEventListener("change", function () { addTracks(this); });
  $("b-tclear").addEventListener("click", function () { tracks = []; renderTracks(); });

  function trackInfo(t) {
    return size(t.size) + (t.seconds === null ? "" : ", " + clock(t.seconds));
  }

  function button(label, name, which, action) {
    var b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.dataset.which = which;
    b.setAttribute("aria-label", label + ": " + name);
    b.addEventListener("click", action);
    return b;
  }

  // The numbered list; focus goes to the button `which` of track `at` (the
  // moved track's own), or the one beside it when that end is reached.
  function renderTracks(at, which) {
    var ol = $("tracklist");
    ol.textContent = "";
    tracks.forEach(function (t, i) {
      var li = document.createElement("li");
      li.className = "track";
      li.appendChild(document.createTextNode(t.name + " "));
      t.info = document.createElement("span");
      t.info.className = "size";
      t.info.textContent = trackInfo(t);
      li.appendChild(t.info);
      li.appendChild(document.createTextNode(" "));
      t.bar = document.createElement("progress");
      t.bar.max = 100;
      t.bar.value = t.done ? 100 : 0;
      t.bar.setAttribute("aria-label", t.name);
      li.appendChild(t.bar);
      var up = button(T.moveUp, t.name, "up", function () { moveTrack(i, -1, "up"); });
      var down = button(T.moveDown, t.name, "down", function () { moveTrack(i, 1, "down"); });
      up.disabled = i === 0;
      down.disabled = i === tracks.length - 1;
      li.appendChild(document.createTextNode(" "));
      li.appendChild(up);
      li.appendChild(down);
      li.appendChild(button(T.remove, t.name, "remove", function () { removeTrack(i); }));
      ol.appendChild(li);
    });
    checkTracks();
    if (at === undefined || !ol.children[at]) return;
    var pick = ol.children[at].querySelector("button[data-which=" + which + "]");
    if (pick.disabled) pick = ol.children[at].querySelector("button[data-which=" + (which === "up" ? "down" : "up") + "]");
    if (pick.disabled) pick = ol.children[at].querySelector("button[data-which=remove]");
    pick.focus();
  }

  // The order is the one the tracks are sent in: fixed from the start of the
  // upload (and through a resume) to the end of its job.
  function orderFixed() { return $("b-burn").disabled; }

  function moveTrack(i, by, which) {
    var j = i + by;
    if (orderFixed() || j < 0 || j >= tracks.length) return;
    var t = tracks.splice(i, 1)[0];
    tracks.splice(j, 0, t);
    renderTracks(j, which);
    say(t.name + " " + T.nowTrack + " " + (j + 1) + " / " + tracks.length);
  }

  function removeTrack(i) {
    if (orderFixed()) return;
    var t = tracks.splice(i, 1)[0];
    if (tracks.length) renderTracks(Math.min(i, tracks.length - 1), "remove");
    else { renderTracks(); $("b-tracks").focus(); }
    say(t.name + " " + T.removed);
  }

  // The refusal of the track list, or "" when it fits: the known playing
  // time against an 80-minute CD and its CD audio against the session limit.
  function checkTracks() {
    var tfit = $("tfit"), bytes = 0, seconds = 0, unknown = false;
    tracks.forEach(function (t) {
      bytes += t.size;
      if (t.seconds === null) unknown = true;
      else seconds += t.seconds;
    });
    var text = T.total + ": " + tracks.length + " " + T.tracks + ", " + size(bytes) + ", " + T.playing + " " +
        clock(seconds) + " " + T.cdTime;
    if (unknown) text += " (" + T.unknownTime + ")";
    var problem = "";
    if (seconds > CD_SECONDS) problem = clock(seconds) + ": " + T.tooLong;
    var audioBytes = seconds * CD_AUDIO_BYTES_PER_SECOND;
    if (!problem && limits && audioBytes > limits.maxSessionBytes)
      problem = size(audioBytes) + ": " + T.sessionLimit + " (" + size(limits.maxSessionBytes) + ")";
    tfit.textContent = problem ? text + ". " + problem + "." : text + ".";
    tfit.className = problem ? "error" : "";
    return problem;
  }

  function kindChanged() {
    var audio = audioMode();
    $("files-part").hidden = audio;
    $("tracks-part").hidden = !audio;
    $("b-volume").disabled = audio;
    $("b-verify").disabled = audio;
    // An audio CD is a CD-R or a CD-RW.
    var medium = $("b-medium");
    Array.prototype.forEach.call(medium.options, function (o) { o.disabled = audio && !/^CD-RW?$/.test(o.value); });
    var chosen = medium.options[medium.selectedIndex];
    if (chosen && chosen.disabled) {
      var first = Array.prototype.filter.call(medium.options, function (o) { return !o.disabled; })[0];
      if (first) medium.value = first.value;
    }
    if (audio) renderTracks(); else render();
  }
  $("b-kind-data").addEventListener("change", kindChanged);
  $("b-kind-audio").addEventListener("change", kindChanged);

  function putTrack(u, t, done, failed) {
    var sentBefore = 0, all = 0;
    for (var i = 0; i < u.index; i++) sentBefore += tracks[i].size;
    tracks.forEach(function (x) { all += x.size; });
    var xhr = new XMLHttpRequest();
    u.xhr = xhr;
    xhr.open("POST", API + "/sessions/" + encodeURIComponent(u.session) + "/tracks?type=" + t.type);
    if (auth) xhr.setRequestHeader("Authorization", auth);
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = function (e) {
      t.bar.value = t.size ? Math.floor(e.loaded * 100 / t.size) : 100;
      setTotal(sentBefore + e.loaded, all);
    };
    xhr.onload = function () {
      var body = null;
      try { body = JSON.parse(xhr.responseText); } catch (e) { body = null; }
      if (xhr.status === 201) {
        t.done = true;
        t.bar.value = 100;
        if (body && typeof body.seconds === "number") { t.seconds = body.seconds; t.info.textContent = trackInfo(t); }
        setTotal(sentBefore + t.size, all);
        done();
      } else { t.bar.value = 0; failed({ status: xhr.status, body: body }, false); }
    };
    // A track cut off is taken out by the server.
    xhr.onerror = function () { t.bar.value = 0; failed(null, true); };
    xhr.onabort = function () { t.bar.value = 0; failed(null, false); };
    xhr.send(t.file);
  }

  function trackLost(u) {
    // The session holds the first tracks whole, in their order.
    u.recount = true;
    showError(T.lost);
    $("b-resume").hidden = false;
    $("b-resume").focus();
  }

  // A track cut off leaves the session once the server has seen it end: while
  // the session is still open, its last track may be that one.
  var OPEN_LOOKS = 90;

  function nextTrack(u) {
    if (u.cancelled) return;
    if (u.recount) {
      call("GET", "/sessions/" + encodeURIComponent(u.session)).then(function (a) {
        if (a.status !== 200) { u.recount = false; showError(refusal(a)); endUpload(); return; }
        if (a.body.open && (u.looks = (u.looks || 0) + 1) < OPEN_LOOKS) {
          setTimeout(function () { nextTrack(u); }, 1000);
          return;
        }
        u.recount = false;
        u.looks = 0;
        var held = (a.body.tracks || []).length;
        tracks.forEach(function (t, i) { t.done = i < held; if (t.bar) t.bar.value = t.done ? 100 : 0; });
        u.index = 0;
        nextTrack(u);
      }, function () { trackLost(u); });
      return;
    }
    while (u.index < tracks.length && tracks[u.index].done) u.index++;
    if (u.index >= tracks.length) { submit(u); return; }
    putTrack(u, tracks[u.index], function () { u.index++; nextTrack(u); }, function (answer, lost) {
      if (u.cancelled) return;
      if (lost) trackLost(u);
      else {
        showError(answer ? refusal(answer) : T.cancelled);
        endUpload();
      }
    });
  }

  // -------------------------------------------------------------- the job
  function showJob(j) {
    $("job").hidden = false;
    $("j-id").textContent = j.id;
    if (j.state) $("j-state").textContent = stateText(j.state);
    if (j.writer !== undefined && j.writer !== null) $("j-writer").textContent = String(j.writer);
    if (j.result) $("j-result").textContent = j.result;
    if (j.report) { $("j-report").hidden = false; $("j-report").dataset.job = j.id; }
  }

  function progress(p, state) {
    if (p === null || p === undefined) return;
    var w = follow;
    $("j-progress").value = p;
    var text = p + " %";
    if (w) {
      var now = Date.now();
      if (w.phase !== state) { w.phase = state; w.phaseStart = now; w.phaseFrom = p; }
      var rate = (p - w.phaseFrom) / (now - w.phaseStart);
      if (rate > 0 && p < 100) text += ", " + Math.ceil((100 - p) / rate / 1000) + " s " + T.left;
      if (p >= (w.said || 0) + 10 || w.saidState !== state) {
        w.said = p - p % 10;
        w.saidState = state;
        say(stateText(state) + " " + p + " %");
      }
    }
    $("j-percent").textContent = text;
  }

  function message(d) {
    var text = d.text || "";
    var li = document.createElement("li");
    // "HINT rank N": the jobs before this one in the writer's queue.
    var m = /^rank (\d+)$/.exec(text);
    if (m) {
      $("j-queue").textContent = m[1];
      say(T.queue + ": " + m[1]);
      return;
    }
    if (/insert|medium|disc/i.test(text) && /wait|insert/i.test(text)) li.className = "prompt";
    li.textContent = (d.kind ? d.kind + ": " : "") + text;
    $("j-messages").appendChild(li);
  }

  // The events stream, read with fetch so that the credentials go with it.
  function watch(job) {
    if (follow && follow.reader) follow.reader.cancel().catch(function () {});
    follow = { job: job.id };
    $("j-messages").textContent = "";
    $("j-queue").textContent = "";
    $("j-result").textContent = "";
    $("j-report").hidden = true;
    $("j-report-text").hidden = true;
    $("j-progress").value = 0;
    $("j-percent").textContent = "";
    showJob(job);
    $("h-job").focus();
    var w = follow;
    fetch(API + "/jobs/" + encodeURIComponent(job.id) + "/events", { headers: headers(), cache: "no-store", credentials: "omit" })
      .then(function (r) {
        if (r.status !== 200) {
          return r.text().then(function (t) {
            var b = null;
            try { b = JSON.parse(t); } catch (e) { b = null; }
            showError(refusal({ status: r.status, body: b }));
          });
        }
        w.reader = r.body.getReader();
        var decoder = new TextDecoder(), buffer = "";
        var pump = function () {
          return w.reader.read().then(function (chunk) {
            if (chunk.done) return finished(w);
            buffer += decoder.decode(chunk.value, { stream: true });
            var at;
            while ((at = buffer.indexOf("\n\n")) >= 0) {
              event(w, buffer.slice(0, at));
              buffer = buffer.slice(at + 2);
            }
            return pump();
          });
        };
        return pump();
      })
      .catch(function () { if (follow === w && !w.ended) showError(T.lost); });
  }

  function event(w, block) {
    if (follow !== w) return;
    var type = "message", data = "";
    block.split("\n").forEach(function (line) {
      if (line.indexOf("event:") === 0) type = line.slice(6).trim();
      else if (line.indexOf("data:") === 0) data += line.slice(5).trim();
    });
    var d;
    try { d = JSON.parse(data); } catch (e) { return; }
    if (d.state) {
      $("j-state").textContent = stateText(d.state);
      if (d.state !== "queued") $("j-queue").textContent = "";
      if (d.state === "waiting for medium" && w.prompted !== true) {
        w.prompted = true;
        var li = document.createElement("li");
        li.className = "prompt";
        li.textContent = T.insert;
        $("j-messages").appendChild(li);
        say(T.insert);
      }
    }
    if (type === "progress" || d.progress !== null && d.progress !== undefined) progress(d.progress, d.state);
    if (type === "message" && d.text) message(d);
    if (type === "end") w.ended = true;
  }

  // The stream's end: the job's final object.
  function finished(w) {
    w.ended = true;
    endUpload();
    return call("GET", "/jobs/" + encodeURIComponent(w.job)).then(function (a) {
      if (a.status !== 200) return;
      showJob(a.body);
      if (a.body.state === "done") { $("j-progress").value = 100; $("j-percent").textContent = "100 %"; }
      say(stateText(a.body.state) + (a.body.result ? ": " + a.body.result : ""));
    });
  }

  $("b-report").addEventListener("click", function () {
    var id = $("j-report").dataset.job;
    fetch(API + "/jobs/" + encodeURIComponent(id) + "/report", { headers: headers(), cache: "no-store", credentials: "omit" })
      .then(function (r) { return r.text(); })
      .then(function (t) { $("j-report-text").textContent = t; $("j-report-text").hidden = false; },
            function () { showError(T.lost); });
  });

  // --------------------------------------------------------- the job list
  $("b-jobs").addEventListener("click", function () {
    call("GET", "/jobs").then(function (a) {
      if (a.status !== 200) { showError(refusal(a)); return; }
      var rows = $("jobs-rows");
      rows.textContent = "";
      $("jobs").hidden = false;
      if (!a.body.jobs.length) {
        var tr = rows.insertRow(), td = tr.insertCell();
        td.colSpan = 6;
        td.textContent = T.none;
        return;
      }
      a.body.jobs.forEach(function (j) {
        var tr = rows.insertRow();
        tr.insertCell().textContent = j.id;
        tr.insertCell().textContent = stateText(j.state);
        tr.insertCell().textContent = j.progress === null ? "" : j.progress + " %";
        tr.insertCell().textContent = new Date(j.created * 1000).toLocaleString(document.documentElement.lang);
        tr.insertCell().textContent = j.result || "";
        var b = document.createElement("button");
        b.type = "button";
        b.textContent = T.details;
        b.setAttribute("aria-label", T.details + ": " + j.id);
        b.addEventListener("click", function () { watch(j); });
        tr.insertCell().appendChild(b);
      });
    }, function () { showError(T.lost); });
  });

  // ------------------------------------------------------------ the start
  fetch(API + "/limits", { cache: "no-store", credentials: "omit" }).then(function (r) { return r.json(); }).then(function (l) {
    limits = l;
    $("b-copies").max = l.maxCopies;
    return fetch(API + "/writers", { cache: "no-store", credentials: "omit" }).then(function (r) { return r.json(); });
  }).then(function (w) {
    var offered = {};
    w.writers.forEach(function (x) {
      var o = document.createElement("option");
      o.value = String(x.number);
      o.textContent = x.number + ": " + x.name;
      $("b-writer").appendChild(o);
      x.media.forEach(function (m) { offered[m] = true; });
    });
    Object.keys(limits.media).forEach(function (m) {
      if (!offered[m] && w.writers.length) return;
      var o = document.createElement("option");
      o.value = m;
      o.textContent = m;
      $("b-medium").appendChild(o);
    });
    showCaller(null);
    kindChanged();
  }).catch(function () { showError(T.lost); });
})();
