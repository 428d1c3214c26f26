#include "page/watch_routes.hpp"

namespace quill::page {

// One fixed text, served unchanged: a viewer that connects to this computer over /watch/signal, counts and times
// the frames, asks for a fixed level, a level change, a loss and key frames, and posts its report. It names no
// outside address: only relative paths and the page's own host.
const std::string_view WATCH_PAGE = R"WATCH(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Quillrest watch</title></head>
<body><video id="v" autoplay playsinline muted></video>
<script>
"use strict";
const q = new URLSearchParams(location.search);
const phase = q.get("phase") || "hardware";
const secondsText = q.get("seconds") || "";
const seconds = /^[0-9]+$/.test(secondsText) ? Number(secondsText) : 60;
const level = q.get("level");
const lossOn = q.get("loss") === "1";
const start = performance.now();
const elapsed = () => (performance.now() - start) / 1000;
const round2 = x => Math.round(x * 100) / 100;
const m = {frames: 0, maxGap: 0, last: 0, widths: [], gaps: [], gapCount: 0, changed: 0, asked: false,
  sent: false, failure: "", ice: "", conn: "", got: "", local: "", loop: false, pair: "", lossSent: false, readingPair: false,
  lossAt: 0, recover: null, kfTries: 0, nextKf: 500, setLevel: false};
window.addEventListener("error", e => { m.failure = (e && e.message) || "page"; });

function wholeWord(text, word) {
  for (let i = text.indexOf(word); i >= 0; i = text.indexOf(word, i + 1)) {
    const end = i + word.length;
    if ((i === 0 || text[i - 1] === " ") && (end === text.length || text[end] === " ")) return true;
  }
  return false;
}
function ownAddress(text) {
  if (!text || text.includes(".local")) return false;
  if (wholeWord(text, "127.0.0.1") || wholeWord(text, "::1")) return true;
  const word = text.split(" ").find(w => /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/.test(w));
  if (!word) return false;
  const n = word.split(".").map(Number);
  return n[0] === 10 || (n[0] === 192 && n[1] === 168) || (n[0] === 172 && n[1] >= 16 && n[1] <= 31);
}
function ownSdp(sdp) {
  return sdp.split("\n").filter(line => {
    const t = line.trim();
    return !t.startsWith("a=candidate:") || ownAddress(t);
  }).join("\n");
}

const v = document.getElementById("v");
function onFrame() {
  const t = v.currentTime || 0;
  if (t > m.last + 0.001) {
    const step = m.frames === 0 ? 0 : t - m.last;
    if (step > m.maxGap) m.maxGap = step;
    if (step > 0.1) {
      m.gapCount++;
      if (m.gaps.length < 40) m.gaps.push({at: round2(elapsed()), ms: Math.round(step * 1000)});
      if (m.lossSent && m.recover === null) m.recover = Math.round(performance.now() - m.lossAt) / 1000;
    }
    m.frames++;
    m.last = t;
    if (v.videoWidth > 0) {
      m.changed++;
      if (!m.widths.includes(v.videoWidth)) m.widths.push(v.videoWidth);
    }
  }
  v.requestVideoFrameCallback(onFrame);
}
if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(onFrame);

const pc = new RTCPeerConnection({iceServers: []});
pc.addTransceiver("video", {direction: "recvonly"});
const dc = pc.createDataChannel("quillrest");
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/watch/signal");

ws.onerror = () => { if (!m.failure) m.failure = "socket"; };
ws.onopen = async () => {
  try {
    const offer = await pc.createOffer();
    await pc.setLocalDescription({type: "offer", sdp: ownSdp(offer.sdp)});
    ws.send(JSON.stringify({type: "webrtc_offer", offer: {type: "offer", sdp: pc.localDescription.sdp}}));
  } catch (e) {
    m.failure = (e && e.message) || "offer";
  }
};
ws.onmessage = async e => {
  try {
    const msg = JSON.parse(e.data);
    if (msg && msg.type !== undefined) m.got = msg.type;
    if (msg.type === "webrtc_answer" && msg.answer) {
      await pc.setRemoteDescription({type: msg.answer.type, sdp: ownSdp(msg.answer.sdp)});
      m.got = "answer-set";
    } else if (msg.type === "webrtc_ice_candidate" && msg.candidate && ownAddress(msg.candidate.candidate)) {
      await pc.addIceCandidate(msg.candidate);
    }
  } catch (err) {
    m.failure = err && err.message ? String(err.message).slice(0, 160) : "message";
  }
};

pc.onicecandidate = e => {
  const c = e.candidate;
  if (!c || !c.candidate || ws.readyState !== WebSocket.OPEN || !ownAddress(c.candidate)) return;
  m.loop = true;
  if (!m.local) m.local = c.candidate.slice(0, 80);
  ws.send(JSON.stringify({type: "webrtc_ice_candidate",
    candidate: {candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex}}));
};
// The browser's statistics can list the pair as succeeded a little after the connection says "connected", so a
// pair not found then is looked for again on the next ticks.
async function readPair() {
  if (m.pair || pc.connectionState !== "connected" || m.readingPair) return;
  m.readingPair = true;
  try {
    const stats = await pc.getStats();
    stats.forEach(r => {
      if (r.type !== "candidate-pair" || r.state !== "succeeded") return;
      const l = stats.get(r.localCandidateId), p = stats.get(r.remoteCandidateId);
      if (l && p) m.pair = (l.address || "") + ":" + l.port + " -> " + (p.address || "") + ":" + p.port;
    });
  } finally {
    m.readingPair = false;
  }
}
pc.onconnectionstatechange = readPair;
pc.ontrack = e => {
  v.srcObject = e.streams[0] || new MediaStream([e.track]);
  v.play().catch(() => {});
};

function report() {
  return {phase, frames: m.frames, seconds, fps: round2(m.frames / seconds), maxGap: round2(m.maxGap),
    gaps: m.gaps, gapCount: m.gapCount, changed: m.changed > 1, widths: m.widths, reopened: m.widths.length > 1,
    ice: m.ice, conn: m.conn, got: m.got, local: m.local, loop: m.loop, pair: m.pair, failure: m.failure,
    loss: m.lossSent, recover: m.recover};
}
setInterval(() => {
  const now = performance.now(), el = elapsed();
  readPair();
  if (dc.readyState === "open") {
    if (level !== null && el > 1 && !m.setLevel) {
      dc.send(JSON.stringify({t: "q", n: Number(level), fps: 30}));
      m.setLevel = true;
    }
    if (lossOn && el > 15 && !m.lossSent) {
      m.lossSent = true;
      m.lossAt = now;
      dc.send(JSON.stringify({t: "loss"}));
    }
    if (m.lossSent && m.recover === null && m.kfTries < 3 && now - m.lossAt >= m.nextKf) {
      dc.send(JSON.stringify({t: "kf"}));
      m.kfTries++;
      m.nextKf += m.kfTries === 1 ? 500 : 800;
    }
    if (level === null && el > seconds && !m.asked) {
      m.asked = true;
      dc.send(JSON.stringify({t: "q", n: 0, fps: 30}));
    }
  }
  if (el > seconds + 8 && !m.sent) {
    m.sent = true;
    m.ice = pc.iceConnectionState;
    m.conn = pc.connectionState;
    fetch("/watch/report", {method: "POST", headers: {"content-type": "application/json"},
      body: JSON.stringify(report())}).catch(() => {});
  }
}, 500);
</script>
</body></html>
)WATCH";

}  // namespace quill::page
