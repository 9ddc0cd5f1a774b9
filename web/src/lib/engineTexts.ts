// The engine speaks English in its error and progress texts: the assistant and the logs read them
// as they are. The user reads Turkish, so every place that shows such a text passes it through
// `inTurkish` first. The rules match the engine's fixed wording and keep the variable parts (paths,
// ids, counts) as they came. A text no rule knows, or one already in Turkish, is shown unchanged.
//
// This is the one place for these translations: a new engine text gets its row here and in the
// table of engineTexts.test.ts.

type Translate = (text: string) => string;
/** Gives the Turkish, or null when the text only looked like the rule's (the next rule is tried). */
type Rule = readonly [RegExp, (m: RegExpMatchArray, tr: Translate) => string | null];

// The system's own error descriptions, as strerrordesc_np writes them.
const osErrors: Record<string, string> = {
  'No such file or directory': 'Böyle bir dosya ya da klasör yok',
  'Permission denied': 'Erişim izni yok',
  'Operation not permitted': 'İşleme izin verilmiyor',
  'No space left on device': 'Diskte boş yer kalmadı',
  'Read-only file system': 'Dosya sistemi salt okunur',
  'File exists': 'Dosya zaten var',
  'Not a directory': 'Klasör değil',
  'Is a directory': 'Bir klasör',
  'Directory not empty': 'Klasör boş değil',
  'Invalid cross-device link': 'Başka bir diske bağlantı kurulamaz',
  'Device or resource busy': 'Aygıt ya da kaynak meşgul',
  'Input/output error': 'Giriş/çıkış hatası',
  'Too many open files': 'Çok fazla açık dosya',
  'File name too long': 'Dosya adı çok uzun',
  'Too many levels of symbolic links': 'Çok fazla iç içe sembolik bağlantı',
  'Disk quota exceeded': 'Disk kotası aşıldı',
  'Resource temporarily unavailable': 'Kaynak geçici olarak kullanılamıyor',
  'Stale file handle': 'Dosya tanıtıcısı artık geçersiz',
  'No such device': 'Aygıt yok',
  'Cannot allocate memory': 'Bellek ayrılamadı',
  'Invalid argument': 'Geçersiz değer',
  'Unknown error': 'Bilinmeyen hata',
};

// SQLite's own messages that a read or a write of an index can answer.
const sqliteErrors: Record<string, string> = {
  'database or disk is full': 'veritabanı ya da disk dolu',
  'database is locked': 'veritabanı kilitli',
  'database table is locked': 'veritabanı tablosu kilitli',
  'disk I/O error': 'disk giriş/çıkış hatası',
  'database disk image is malformed': 'veritabanı dosyası bozuk',
  'file is not a database': 'dosya bir veritabanı değil',
  'unable to open database file': 'veritabanı dosyası açılamadı',
  'attempt to write a readonly database': 'salt okunur veritabanına yazılamaz',
  'out of memory': 'bellek yetersiz',
  interrupted: 'kesildi',
  'query returned no rows': 'sorgu hiç satır döndürmedi',
  'integer overflow': 'tam sayı taşması',
  'not an SQL statement': 'SQL deyimi değil',
};

// The HTTP client's own texts, under the assistant's connection and the update check.
const httpErrors: Record<string, string> = {
  'connection refused or host unreachable': 'bağlantı reddedildi ya da sunucuya ulaşılamıyor',
  'host name could not be resolved': 'sunucu adı çözümlenemedi',
  'proxy name could not be resolved': 'vekil sunucunun adı çözümlenemedi',
  'connection attempt timed out': 'bağlantı denemesi zaman aşımına uğradı',
  'invalid URL': 'geçersiz adres',
  'URL scheme is not http or https': 'adres http ya da https değil',
  'TLS certificate of the server is not trusted': 'sunucunun TLS sertifikasına güvenilmiyor',
  'TLS handshake failed': 'TLS el sıkışması başarısız oldu',
  'TLS certificate store cannot be read': 'TLS sertifika deposu okunamadı',
  'server closed the connection without an answer': 'sunucu yanıt vermeden bağlantıyı kapattı',
  'server did not answer in HTTP: no status line with a three-digit status': 'sunucu HTTP ile yanıt vermedi',
  'answer is not valid HTTP': 'yanıt geçerli HTTP değil',
  'connection broken while sending': 'gönderirken bağlantı koptu',
  'connection closed before the answer was complete': 'yanıt tamamlanmadan bağlantı kapandı',
  'timed out waiting for more of the answer': 'yanıtın devamı beklenirken zaman aşımı',
  'line is not valid UTF-8': 'satır geçerli UTF-8 değil',
  'redirect refused': 'yönlendirme reddedildi',
  'HTTP library failed to start': 'HTTP kitaplığı başlatılamadı',
  'chat: empty choices': 'sohbet yanıtı boş',
  'No update available': 'Güncelleme yok',
};

// Fixed texts, whole.
const whole: Record<string, string> = {
  ...sqliteErrors,
  ...httpErrors,
  // scan progress and ends
  'recomputing directory aggregates': 'klasör toplamları hesaplanıyor…',
  'cancelled before walk': 'iptal · tarama başlamadan durduruldu',
  'scan writer did not run': 'tarama yazıcısı çalışmadı',
  'scan writer failed': 'tarama yazıcısı başarısız oldu',
  'unknown failure': 'bilinmeyen hata',
  // hash progress and ends
  hashing: 'hash hesaplanıyor…',
  done: 'tamam',
  cancelled: 'iptal edildi',
  'hash failed': 'hash başarısız oldu',
  'not a regular file': 'sıradan bir dosya değil',
  'sha256 digest failed': 'SHA-256 özeti hesaplanamadı',
  'too many classes of files': 'dosya sınıfı sayısı çok fazla',
  // drafts and their application
  'apply failed': 'uygulama başarısız oldu',
  'draft not approved': 'taslak onaylanmadı',
  'draft must have at least one action': 'taslakta en az bir işlem olmalı',
  'no volume roots registered for allowlist': 'kayıtlı klasör yok',
  'path contains NUL': 'yol NUL karakteri içeriyor',
  'path not utf-8': 'yol geçerli UTF-8 değil',
  'path is not valid UTF-8': 'yol geçerli UTF-8 değil',
  'root_path is not valid UTF-8': 'klasör yolu geçerli UTF-8 değil',
  'parent chain too deep or cyclic': 'üst klasör zinciri çok derin ya da döngülü',
  'node name must be non-empty': 'öğe adı boş olamaz',
  'search query must be non-empty': 'arama metni boş olamaz',
  // the Trash
  'the Trash is not available on a system mount': 'sistem bölümünde Çöp Kutusu yok',
  'the mount changed': 'disk bağlantısı değişti',
  "the Trash's files folder is not the user's own": "Çöp Kutusu'nun dosya klasörü kullanıcının kendisine ait değil",
  "the Trash's info folder is not the user's own": "Çöp Kutusu'nun bilgi klasörü kullanıcının kendisine ait değil",
  'no free name in the Trash': "Çöp Kutusu'nda boş ad bulunamadı",
};

const draftVerbs: Record<string, string> = { approve: 'onaylanamaz', reject: 'reddedilemez', apply: 'uygulanamaz' };
const draftStatuses: Record<string, string> = {
  proposed: 'önerilmiş',
  approved: 'onaylanmış',
  applied: 'uygulanmış',
  rejected: 'reddedilmiş',
};

// In order: the first rule whose pattern matches the whole text gives the Turkish.
const rules: readonly Rule[] = [
  // An error description of the system: "No such file or directory (os error 2)".
  [/^(.+) \(os error (\d+)\)$/s, (m) => (Object.hasOwn(osErrors, m[1]) ? `${osErrors[m[1]]} (sistem hatası ${m[2]})` : null)],

  // The error kinds of the index engine, with the natural phrasing of the common ones first.
  [/^not found: path missing: (.+)$/s, (m) => `diskte bulunamadı: ${m[1]}`],
  [/^not found: volume (-?\d+)$/, (m) => `klasör kaydı bulunamadı (${m[1]})`],
  [/^not found: volume root missing: (.+)$/s, (m) => `klasör diskte bulunamadı: ${m[1]}`],
  [/^not found: node (-?\d+) not in volume (-?\d+)$/, (m) => `öğe bulunamadı (${m[1]}, klasör ${m[2]}); yeniden tarayın`],
  [/^not found: draft (.+)$/s, (m) => `taslak bulunamadı: ${m[1]}`],
  [/^not found: dup group (-?\d+)$/, (m) => `yinelenen grubu bulunamadı (${m[1]})`],
  [/^not found: (.+)$/s, (m, tr) => `bulunamadı: ${tr(m[1])}`],
  [/^sqlite: (.+)$/s, (m, tr) => `veritabanı hatası: ${tr(m[1])}`],
  [/^no such table: (.+)$/s, (m) => `tablo yok: ${m[1]}`],
  [/^no such index: (.+)$/s, (m) => `indeks yok: ${m[1]}`],
  [/^invalid argument: (.+)$/s, (m, tr) => `geçersiz değer: ${tr(m[1])}`],
  [/^io: (.+)$/s, (m, tr) => `giriş/çıkış hatası: ${tr(m[1])}`],
  [/^path escapes volume root: (.+)$/s, (m) => `yol klasörün dışına çıkıyor: ${m[1]}`],
  [
    /^invalid draft state: cannot (approve|reject|apply) from (proposed|approved|applied|rejected)$/,
    (m) => `taslak durumu uygun değil: ${draftStatuses[m[2]]} taslak ${draftVerbs[m[1]]}`,
  ],
  [/^invalid draft state: (.+)$/s, (m) => `taslak durumu uygun değil: ${m[1]}`],
  [/^destination exists and overwrite is false: (.+)$/s, (m) => `hedef zaten var, üzerine yazılmaz: ${m[1]}`],
  [
    /^cross-device move not implemented \(EXDEV\): (.+) — copy\+delete not supported; keep move on same volume$/s,
    (m) => `başka bir diske taşınamaz: ${m[1]} — taşıma aynı disk içinde kalmalı`,
  ],

  // Details inside those kinds, and the desktop's own failures.
  [/^path missing: (.+)$/s, (m) => `diskte yok: ${m[1]}`],
  [/^volume root missing: (.+)$/s, (m) => `klasör diskte yok: ${m[1]}`],
  [/^volume (-?\d+)$/, (m) => `klasör kaydı ${m[1]}`],
  [/^node (-?\d+) not in volume (-?\d+)$/, (m) => `öğe ${m[1]} klasör ${m[2]} içinde yok`],
  [/^volume root (.+): volume root missing: .+$/s, (m) => `klasör diskte yok: ${m[1]}`],
  [/^volume root (.+): path contains NUL$/s, (m) => `klasör yolu NUL karakteri içeriyor: ${m[1]}`],
  [/^path must be absolute: (.+)$/s, (m) => `yol mutlak olmalı: ${m[1]}`],
  [/^the app's own folders are not touched: (.+)$/s, (m) => `uygulamanın kendi klasörlerine dokunulmaz: ${m[1]}`],
  [/^canonicalize (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `yol çözümlenemedi: ${path}: ${why}`)],
  [/^not a directory: (.+)$/s, (m) => `klasör değil: ${m[1]}`],
  [/^unknown job (.+)$/s, (m) => `bilinmeyen iş: ${m[1]}`],
  [/^unknown action kind: (.+)$/s, (m) => `bilinmeyen işlem türü: ${m[1]}`],
  [/^unknown draft status: (.+)$/s, (m) => `bilinmeyen taslak durumu: ${m[1]}`],
  [/^trash (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `Çöp Kutusu'na taşınamadı: ${path}: ${why}`)],
  [/^cannot use (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `${path} kullanılamıyor: ${why}`)],
  [/^(.+) is not the user's own private folder$/s, (m) => `${m[1]} kullanıcının kendi özel klasörü değil`],
  [/^mkdir (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `klasör oluşturulamadı: ${path}: ${why}`)],
  [/^create parent (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `üst klasör oluşturulamadı: ${path}: ${why}`)],
  [/^rename (.+ → .+)$/s, (m) => withKnownTail(m[1], (paths, why) => `taşınamadı: ${paths}: ${why}`)],
  [/^read_dir (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `klasör okunamadı: ${path}: ${why}`)],
  [/^scan writer failed: (.+)$/s, (m, tr) => `tarama yazıcısı başarısız oldu: ${tr(m[1])}`],
  [/^scan walker failed: (.+)$/s, (m, tr) => `tarama başarısız oldu: ${tr(m[1])}`],
  [/^could not start walker threads: (.+)$/s, (m) => `tarama iş parçacıkları başlatılamadı: ${m[1]}`],
  [/^failed to spawn thread: (.+)$/s, (m) => `iş parçacığı başlatılamadı: ${m[1]}`],
  [/^set aside (.+)$/s, (m) => withKnownTail(m[1], (path, why) => `kenara konamadı: ${path}: ${why}`)],
  [
    /^disk is full: (.+); the partial index was removed$/s,
    (m, tr) => `disk dolu: ${tr(m[1])}; yarım kalan indeks silindi`,
  ],
  [/^Command (.+) not found$/, (m) => `komut bulunamadı: ${m[1]}`],

  // The assistant's connection, the settings file and the update, as the settings screen and the chat show them.
  [/^answer body larger than (\d+) bytes$/, (m) => `yanıt çok büyük (${grouped(m[1])} bayttan fazla)`],
  [/^line longer than (\d+) bytes$/, (m) => `satır çok uzun (${grouped(m[1])} bayttan fazla)`],
  [/^HTTP transfer failed \(code (\d+)\)$/, (m) => `HTTP aktarımı başarısız oldu (kod ${m[1]})`],
  [/^header (.+) holds a control character$/s, (m) => `${m[1]} başlığında denetim karakteri var`],
  [/^stream read: (.+)$/s, (m, tr) => `yanıt akışı okunamadı: ${tr(m[1])}`],
  [/^LLM bağlantı hatası: (.+)$/s, (m, tr) => `LLM bağlantı hatası: ${tr(m[1])}`],
  [/^models HTTP (.+)$/s, (m) => `model listesi alınamadı: HTTP ${m[1]}`],
  [/^chat(?: stream)? HTTP (.+)$/s, (m) => `sohbet yanıtı alınamadı: HTTP ${m[1]}`],
  [/^chat stream error: (.+)$/s, (m) => `sohbet akışı hatası: ${m[1]}`],
  [/^decode (?:models|chat): (.+)$/s, (m) => `yanıt çözümlenemedi: ${m[1]}`],
  [/^read ai settings: (.+)$/s, (m, tr) => `AI ayarları okunamadı: ${tr(m[1])}`],
  [/^parse ai settings: (.+)$/s, (m) => `AI ayarları çözümlenemedi: ${m[1]}`],
  [/^(?:write|serialize) ai settings: (.+)$/s, (m, tr) => `AI ayarları kaydedilemedi: ${tr(m[1])}`],
  [/^create data dir: (.+)$/s, (m, tr) => `veri klasörü oluşturulamadı: ${tr(m[1])}`],
  [
    /^no Secret Service is running, so the API key cannot be kept \((.*)\)$/s,
    (m) => `Secret Service (anahtarlık) çalışmıyor; API key saklanamaz (${m[1]})`,
  ],
  [/^network error: could not fetch (\S+): (.+)$/s, (m, tr) => `ağ hatası: ${m[1]} alınamadı: ${tr(m[2])}`],
  [/^network error: (.+)$/s, (m, tr) => `ağ hatası: ${tr(m[1])}`],
  [/^download failed: HTTP (\d+)$/, (m) => `indirme başarısız oldu: HTTP ${m[1]}`],
  [/^download failed: (.+)$/s, (m, tr) => `indirme başarısız oldu: ${tr(m[1])}`],
  [/^install failed: (.+)$/s, (m, tr) => `kurulum başarısız oldu: ${tr(m[1])}`],
  [/^update refused: (.+)$/s, (m) => `güncelleme reddedildi: ${m[1]}`],
  [/^command (.+) failed unexpectedly$/, (m) => `${m[1]} komutu beklenmedik biçimde başarısız oldu`],
  [/^(.+): the task failed unexpectedly$/, (m) => `${m[1]}: iş beklenmedik biçimde başarısız oldu`],
  [/^(.+): could not start a worker$/, (m) => `${m[1]}: çalışan başlatılamadı`],

  // Progress of a hash run: the file's path relative to the folder.
  [/^hashed (.+)$/s, (m) => `hash hesaplandı: ${m[1]}`],
  [/^skip (.+)$/s, (m) => `okunamadı, atlandı: ${m[1]}`],
  // Progress of a scan walk in the older form.
  [/^(\d+) entries$/i, (m) => `${m[1]} öğe`],

  // The page's own fallbacks and the desktop's wrapper of a failed job ("hata: …").
  [/^apply failed \((\d+)\/(\d+)\)$/, (m) => `uygulama başarısız oldu (${m[1]}/${m[2]})`],
  [/^hata: (.+)$/s, (m, tr) => `hata: ${tr(m[1])}`],
];

/** A count as the page writes counts: 33554432 → "33.554.432". */
function grouped(digits: string): string {
  return Number(digits).toLocaleString('tr-TR');
}

/** The Turkish of a text some rule knows, else null. */
function known(text: string): string | null {
  if (Object.hasOwn(whole, text)) return whole[text];
  for (const [pattern, turkish] of rules) {
    const m = text.match(pattern);
    const shown = m && turkish(m, inTurkish);
    if (shown != null) return shown;
  }
  return null;
}

/**
 * "{path}: {reason}" where the path itself may hold ": ": the first split whose reason is a known
 * text wins, and the path is kept as it came.
 */
function withKnownTail(rest: string, write: (path: string, why: string) => string): string | null {
  for (let at = rest.indexOf(': '); at > 0; at = rest.indexOf(': ', at + 1)) {
    const why = known(rest.slice(at + 2));
    if (why !== null) return write(rest.slice(0, at), why);
  }
  return null;
}

/** The Turkish the user reads for an engine text; a text no rule knows comes back unchanged. */
export function inTurkish(text: string): string {
  return known(text) ?? text;
}

/** As inTurkish, for texts that may be absent. */
export function inTurkishOrNull(text: string | null | undefined): string | null {
  return text == null ? null : inTurkish(text);
}
