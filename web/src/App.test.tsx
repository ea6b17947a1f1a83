// @vitest-environment jsdom
import { afterEach, expect, it, vi } from "vitest";
import { App } from "./App";
import { installFakeShell } from "./testing/fakeNative";
import { mount, settle } from "./testing/page";

vi.mock("./viewer/Viewer", async () => ({ Viewer: (await import("./testing/viewerStub")).ViewerStub }));
const shownProps = () => JSON.parse(view!.root.querySelector(".viewer-stub .props")!.textContent!);

let view: ReturnType<typeof mount> | undefined;
afterEach(() => {
  view?.unmount();
  view = undefined;
  window.location.hash = "";
});

const shellCalls = () =>
  installFakeShell({
    status: () => ({ server: "", logged_in: false, device_id: null, device_name: "PC", host: { status: "off", id: null, message: "" } }),
    "app:version": () => "0.3.5",
    "updater:check": () => null,
    "event:listen": () => null,
    "event:unlisten": () => null,
    "window:close": () => null,
  });

it("without a view target shows the main view with its checks", async () => {
  const shell = shellCalls();
  window.location.hash = "#w=view-x";
  view = mount(<App />);
  await settle();
  expect(view.text()).toContain("Google 계정으로 로그인");
  expect(shell.calls.map(([, n]) => n)).toEqual(expect.arrayContaining(["status", "updater:check"]));
});

it("with a view target shows a pop-out viewer, runs no main view, and closes its window", async () => {
  const shell = shellCalls();
  window.location.hash = "#view=" + encodeURIComponent(JSON.stringify({ id: "123", name: "사무실", mon: 1 }));
  view = mount(<App />);
  await settle();
  expect(shownProps()).toEqual({ target: { id: "123", name: "사무실", mon: 1 }, initialMon: 1, popout: true });
  view.button("stub-close").click();
  await settle();
  expect(shell.calls.map(([, n]) => n)).toEqual(["window:close"]);
});

it("with a view target that is not valid JSON shows the main view", async () => {
  shellCalls();
  window.location.hash = "#view=%7Bnope";
  view = mount(<App />);
  await settle();
  expect(view.text()).toContain("Google 계정으로 로그인");
});

it("with a view target without a monitor opens a pop-out viewer with none chosen", async () => {
  shellCalls();
  window.location.hash = "#view=" + encodeURIComponent(JSON.stringify({ id: "123", name: "사무실" }));
  view = mount(<App />);
  await settle();
  expect(shownProps()).toEqual({ target: { id: "123", name: "사무실" }, initialMon: "none", popout: true });
});
