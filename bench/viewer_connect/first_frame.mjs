// The page times itself: the click on the card's "연결", then its video element's first decoded
// frame (polled every millisecond, so the node side's own delays do not count).
export const clickConnect = (page, cardName) =>
  page.evaluate((cardName) => {
    const card = [...document.querySelectorAll(".card")].find((c) => c.textContent.includes(cardName));
    const button = [...card.querySelectorAll("button")].find((b) => b.textContent === "연결");
    window.__clicked = performance.now();
    window.__firstFrame = new Promise((resolve) => {
      const poll = () => {
        const v = document.querySelector("video.remote-video");
        if (v && v.webkitDecodedFrameCount > 0) resolve(performance.now() - window.__clicked);
        else setTimeout(poll, 1);
      };
      poll();
    });
    button.click();
  }, cardName);

// Milliseconds from the click to the first decoded frame, once there is one.
export const firstFrameMs = (page) => page.evaluate(() => window.__firstFrame);

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
