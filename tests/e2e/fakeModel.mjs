// A chat-completions server on 127.0.0.1 that answers every model with one
// reply and records what it was asked. `reply` may be changed between
// requests: a string is the message content, an object the whole first choice.

import http from 'node:http';

export async function startFakeModelServer(reply = 'OK') {
  const requests = [];
  const model = { requests, reply };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      requests.push({ path: req.url, body: body ? JSON.parse(body) : null, authorization: req.headers.authorization });
      const choice = typeof model.reply === 'string' ? { message: { role: 'assistant', content: model.reply } } : model.reply;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [choice] }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  model.url = `http://127.0.0.1:${server.address().port}/v1`;
  model.close = () => new Promise((resolve) => server.close(resolve));
  return model;
}
