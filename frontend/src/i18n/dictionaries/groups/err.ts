import type { Group } from '../types';

// What a failed server, provider or download call means for the user.
export const err = {
  'server.timeout': ['等待服务器响应超时。服务器可能正在启动或负载过高，稍后再试。', 'The server took too long to respond. It may be starting up or under heavy load — try again shortly.'],
  'server.unreachable': ['连不上这个地址。检查网址有没有写错（含 https:// 前缀）、本机网络是否正常、服务是否已启动。', 'Couldn\'t reach that address. Check the URL (including the https:// prefix), your network, and whether the service is running.'],
  'server.forbidden': ['服务器拒绝了这个请求（HTTP {status}）。地址能连通，但没有访问权限——确认这是 Vokra 后端，且没有被反向代理或防火墙拦下。', 'The server refused the request (HTTP {status}). The address responds, but access is denied — make sure this is a Vokra backend and that a reverse proxy or firewall isn\'t blocking it.'],
  'server.notVokra': ['地址能连通，但上面没有 Vokra 服务。这里要填服务的根地址，不要带 /api、/ws 之类的路径。', 'That address responds, but there\'s no Vokra service on it. Enter the service root here, without a /api or /ws path.'],
  'server.internal': ['服务器内部错误（HTTP {status}）。地址是对的，问题在服务端——查看服务端日志。', 'Server error (HTTP {status}). The address is right, the problem is on the server — check its logs.'],
  connectFailed: ['连接失败。', 'Connection failed.'],
  noAnswer: ['没有连上：那个地址没有应答。', 'Couldn\'t connect: nothing answered at that address.'],
  'local.modelUnusable': ['本地模型无法加载：文件可能已损坏，或不是本程序能运行的模型。请重新下载，或换一个模型。', 'The local model couldn\'t be loaded: the file may be damaged, or not a model this program can run. Download it again, or pick another model.'],
  'local.engineFailed': ['本地识别引擎没能完成这次识别。', 'The local speech engine couldn\'t finish this recognition.'],
  'provider.timeout': ['等待供应商响应超时，稍后再试。', 'The provider took too long to respond. Try again shortly.'],
  'provider.unreachable': ['连不上供应商的服务。检查本机网络，以及是否需要代理才能访问。', 'Couldn\'t reach the provider. Check your network, and whether you need a proxy to get there.'],
  'provider.badKey': ['密钥被拒绝。确认复制完整、没有多余空格，且对应的服务已在供应商控制台开通。', 'The key was rejected. Check that it was copied in full with no stray spaces, and that the service is enabled in the provider\'s console.'],
  'provider.missingKey': ['还没有填写密钥。请在设置里填好 API 密钥再试。', 'No key is set yet. Enter the API key in Settings, then try again.'],
  'provider.forbidden': ['服务端拒绝了这次请求（403），且没有说是密钥的问题。常见原因是这家服务不向你所在的地区提供，或这个账号没有开通对应模型。', 'The service refused the request (403) without pointing at the key. Usually that means it isn\'t offered in your region, or this account doesn\'t have the model enabled.'],
  'provider.rateLimit': ['被供应商限流。请稍后重试，或在控制台查看调用配额。', 'The provider rate-limited this request. Please retry shortly, or check your call limits in their console.'],
  'provider.insufficientBalance': ['账户余额不足，本次请求未能发出。请在供应商后台充值后重试。', 'Your account balance is too low, so the request was not sent. Top up in the provider\'s console and retry.'],
  'provider.noModel': ['供应商说这个模型不存在或未对你开通。换一个供应商，或到控制台申请该模型的权限。', 'The provider says this model doesn\'t exist or isn\'t enabled for you. Pick another provider, or request access to the model in their console.'],
  'download.network': ['下载中断，没能连上下载源。换一个下载源重试，或走手动下载。', 'The download stopped — couldn\'t reach the source. Try another download source, or download manually.'],
  'download.noSpace': ['磁盘空间不足，模型没能写完。清理目标磁盘，或在「模型存储位置」换一个盘。', 'Not enough disk space, so the model didn\'t finish writing. Free up space, or pick another drive under Model storage location.'],
  'download.permission': ['没有写入权限。检查模型存储目录是否被占用或受保护。', 'No write permission. Check whether the model directory is locked or protected.'],
  'download.checksum': ['文件校验失败，下载到的内容不完整。换一个下载源重试。', 'The file failed its checksum, so what arrived is incomplete. Try another download source.'],
  'download.generic': ['下载失败。换一个下载源重试，或走手动下载。', 'Download failed. Try another download source, or download manually.'],
} satisfies Group;
