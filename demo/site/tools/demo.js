// A download that the page makes itself: the browser saves it.
document.getElementById('page-made').addEventListener('click', () => {
  const note = new Blob([`Made by the demo site at ${new Date().toISOString()}\n`], { type: 'text/plain' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(note);
  link.download = 'demo-note.txt';
  document.body.appendChild(link);
  link.click();
  link.remove();
});
