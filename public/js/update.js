// The update notice of the status bar. Every part checks once at start (only
// the bottom part shows the notice); a click asks, then downloads and
// installs, and the installation restarts the application into the new
// version. A failed installation leaves the notice offered for another try.

const UPDATE_NOTICE_ID = 'update-btn';

async function checkUpdate() {
  const updater = window.__KORVALINDE__?.updater;
  if (!updater) {
    console.warn('No updater: updates are not checked');
    return;
  }
  let update;
  try {
    update = await updater.check();
  } catch (error) {
    console.error('Failed to check for updates:', error);
    return;
  }
  if (!update) return;
  console.log(`检测到新版本: ${update.version}`);
  const notice = byId(UPDATE_NOTICE_ID);
  if (!notice) return;
  notice.style.display = 'flex';
  notice.addEventListener('click', () => offerUpdate(update, notice));
}

async function offerUpdate(update, notice) {
  const shell = window.__KORVALINDE__;
  if (notice.dataset.installing) return;
  const yes = await shell.ask(`检测到新版本 ${update.version}。现在更新吗？`);
  if (!yes) return;
  const offered = Array.from(notice.childNodes);
  showInstalling(notice);
  try {
    await shell.updater.downloadAndInstall();
    // The installation ends this application: nothing more to do here.
  } catch (error) {
    // The notice is offered again at once: the message box does not hold the
    // page, so waiting for it would leave "更新中..." over a failed update.
    console.error('更新安装失败:', error);
    notice.replaceChildren(...offered);
    delete notice.dataset.installing;
    Promise.resolve(shell.message?.(`更新失败: ${error}`, { kind: 'error' })).catch(() => {});
  }
}

function showInstalling(notice) {
  const spinner = document.createElement('span');
  spinner.className = 'update-spinner';
  const text = document.createElement('span');
  text.textContent = '更新中...';
  notice.replaceChildren(spinner, text);
  notice.dataset.installing = 'true';
}

document.addEventListener('DOMContentLoaded', checkUpdate);
